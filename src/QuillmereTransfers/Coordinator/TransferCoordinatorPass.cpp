#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"

#include <dirent.h>
#include <map>
#include <sys/stat.h>

namespace quillmere {
namespace {

std::chrono::nanoseconds secondsDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// The folder of an opened destination, or nullopt when it cannot be opened or is not a folder.
std::optional<DestinationAccess> openFolder(const DownloadDestination& destination,
                                            const std::shared_ptr<DestinationResolver>& resolver,
                                            const std::shared_ptr<MountTable>& mounts) {
    try {
        DestinationAccess access(destination, resolver, mounts);
        const auto path = access.url().fileSystemPath();
        struct stat status {};
        if (!path || ::stat(path->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return std::nullopt;
        }
        return std::optional<DestinationAccess>(std::move(access));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> entryNames(const std::string& folder) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory) {
        return names;
    }
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    return names;
}

} // namespace

void TransferCoordinator::tick() {
    bool sweepDue = false;
    {
        std::lock_guard lock(mutex_);
        if (pumping_ || stopping_) {
            return;
        }
        pumping_ = true;
        sweepDue = nextSweep_ <= monotonicNow();
    }
    // What was asked for until now is seen by this pass; a request from here on makes another one.
    passRequests_->beginPass();
    std::vector<UUID> claimed;
    if (sweepDue) {
        sweepStagingFolders();
    }
    try {
        recoverInterruptedAttempts();
        releaseDueRetries();
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            endPass();
            return;
        }
        claimed = pump();
    } catch (const std::exception& error) {
        failPass(error);
        return;
    }

    // A pass reads what changed since the last one, not the whole queue: the jobs outstanding now that were
    // not before (those that stayed are in the busy period already).
    std::vector<UUID> outstanding = queue_->takeNewlyOutstandingJobs();
    // A job claimed by this pass, or by a completion since the last one, was outstanding, even when its
    // attempt has ended already: else a set whose only job is that quick would never be announced.
    outstanding.insert(outstanding.end(), claimed.begin(), claimed.end());
    {
        std::lock_guard lock(mutex_);
        outstanding.insert(outstanding.end(), claimedByCompletions_.begin(), claimedByCompletions_.end());
        claimedByCompletions_.clear();
    }
    const bool busy = !claimed.empty() || queue_->hasOutstandingJobs();
    updateKeepAwake(busy);
    reportIfIdle(busy, outstanding);
    dropErrorOfDepartedJob();
    endPass();
}

void TransferCoordinator::dropErrorOfDepartedJob() {
    std::optional<UUID> owner;
    {
        std::lock_guard lock(mutex_);
        owner = errorOwner_;
    }
    if (owner && queue_->job(*owner)) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (errorOwner_ == owner) {
        error_.reset();
        errorOwner_.reset();
    }
}

void TransferCoordinator::endPass() {
    {
        std::lock_guard lock(mutex_);
        pumping_ = false;
    }
    if (passHook_) {
        passHook_();
    }
    passRequests_->endPass();
}

void TransferCoordinator::failPass(const std::exception& error) {
    logger_.error("Transfer queue/recovery operation failed", error);
    {
        std::lock_guard lock(mutex_);
        error_ = std::string("Could not save the transfer queue: ") + error.what();
        errorOwner_.reset();
    }
    endPass();
}

void TransferCoordinator::releaseDueRetries() {
    const std::vector<TransferJob> jobs = queue_->jobsWaitingToRetry();
    std::unordered_set<UUID> seen;
    for (const auto& job : jobs) {
        const auto* retry = job.state.retry();
        if (!retry) {
            continue;
        }
        seen.insert(job.id);
        std::optional<Date> due;
        {
            std::lock_guard lock(mutex_);
            const Instant now = monotonicNow();
            auto entry = retryClocks_.find(job.id);
            if (entry == retryClocks_.end() || entry->second.date != retry->at) {
                const Instant deadline = now + secondsDuration(RetryPolicy::wait(retry->at, wallNow()));
                entry = retryClocks_.insert_or_assign(job.id, RetryClock{retry->at, deadline}).first;
            }
            if (entry->second.deadline <= now) {
                due = entry->second.date;
            }
        }
        if (due) {
            queue_->releaseRetry(job.id, *due);
            std::lock_guard lock(mutex_);
            retryClocks_.erase(job.id);
        }
    }
    std::lock_guard lock(mutex_);
    std::erase_if(retryClocks_, [&](const auto& entry) { return !seen.contains(entry.first); });
}

TransferQueue::ClaimFilter TransferCoordinator::claimFilter(Date now) {
    TransferQueue::ClaimFilter filter{now, {}, {}};
    std::lock_guard lock(mutex_);
    const Instant monotonic = monotonicNow();
    std::erase_if(retryDates_, [&](const auto& entry) { return entry.second <= monotonic; });
    for (const auto& [instance, until] : retryDates_) {
        filter.skippingInstances.insert(instance);
    }
    for (const auto& [jobID, task] : workers_) {
        filter.skippingJobs.insert(jobID);
    }
    for (const auto& [jobID, clock] : retryClocks_) {
        filter.skippingJobs.insert(jobID);
    }
    // A job that a pause, removal or restart is interrupting right now is not started under it.
    for (const auto& [jobID, count] : interrupting_) {
        filter.skippingJobs.insert(jobID);
    }
    filter.skippingJobs.insert(preparingDestinations_.begin(), preparingDestinations_.end());
    filter.accountLimits = sessionLimits_.inForce(monotonic);
    return filter;
}

std::vector<UUID> TransferCoordinator::pump() {
    const std::vector<TransferAttempt> attempts = queue_->claimAttempts(claimFilter(wallNow()));
    std::vector<UUID> claimed;
    for (const auto& attempt : attempts) {
        claimed.push_back(attempt.job.id);
    }
    startClaimed(attempts);
    return claimed;
}

void TransferCoordinator::startClaimed(const std::vector<TransferAttempt>& attempts) {
    for (const auto& attempt : attempts) {
        if (claimedHook_) {
            claimedHook_(attempt);
        }
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                // Left as claimed: the next start settles them as attempts an ended process left behind.
                for (const auto& left : attempts) {
                    startingAttempts_.erase(left.job.id);
                }
                break;
            }
        }
        startAttempt(attempt);
    }
}

void TransferCoordinator::startAttempt(const TransferAttempt& attempt) {
    auto finished = std::make_shared<std::promise<void>>();
    AttemptTask task{attempt.id, std::stop_source(), finished->get_future().share()};
    {
        std::lock_guard lock(mutex_);
        startingAttempts_.erase(attempt.job.id);
        if (stopping_ || workers_.contains(attempt.job.id)) {
            return;
        }
        std::erase_if(attemptEnds_, [](const std::shared_future<void>& end) {
            return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        workers_.emplace(attempt.job.id, task);
        attemptEnds_.push_back(task.done);
    }
    // Registered before it runs, so a pause from now on reaches the attempt through its stop source; one
    // that landed between the claim and here is caught by execute's check of the job's state.
    const std::stop_token stop = task.stop.get_token();
    try {
        startThread_([this, attempt, stop, finished] {
            execute(attempt, stop);
            // Its slot is free: the next job need not wait for the pulse.
            passRequests_->request();
            finished->set_value();
        });
    } catch (...) {
        // Without a thread the attempt ends here, as one that failed at once: its failure is recorded,
        // the job is settled and leaves the running attempts, and its end is there for shutdown.
        const struct EndAttempt {
            std::promise<void>& end;
            ~EndAttempt() { end.set_value(); }
        } ended{*finished};
        recordAttemptFailure(attempt, stop, std::current_exception(), monotonicNow());
        settleAttempt(attempt);
    }
}

void TransferCoordinator::updateKeepAwake(bool outstanding) {
    std::unique_ptr<KeepAwakeActivity> ended;
    bool begin = false;
    {
        std::lock_guard lock(mutex_);
        if (keepAwake_ && outstanding) {
            begin = !powerActivity_;
        } else {
            ended = std::move(powerActivity_);
        }
    }
    ended.reset();
    if (!begin) {
        return;
    }
    auto activity = keepAwakeService_->begin(keepAwakeReason);
    std::lock_guard lock(mutex_);
    if (!stopping_ && !powerActivity_) {
        powerActivity_ = std::move(activity);
    }
    // Otherwise the new activity ends here, when `activity` goes out of scope.
}

void TransferCoordinator::reportIfIdle(bool busy, const std::vector<UUID>& outstanding) {
    std::unordered_set<UUID> period;
    {
        std::lock_guard lock(mutex_);
        if (busy) {
            if (!outstandingSinceIdle_) {
                outstandingSinceIdle_.emplace();
            }
            outstandingSinceIdle_->insert(outstanding.begin(), outstanding.end());
            return;
        }
        if (!outstandingSinceIdle_) {
            return;
        }
        period = std::move(*outstandingSinceIdle_);
        outstandingSinceIdle_.reset();
    }
    FinishedTransfers finished;
    for (const auto& job :
         queue_->jobsWhere([&](const TransferJob& job) { return period.contains(job.id); })) {
        if (job.state.is(TransferState::Case::completed)) {
            finished.completed.push_back(job);
        } else if (job.state.is(TransferState::Case::needsAttention)) {
            finished.stopped.push_back(job);
        }
    }
    if (finished.completed.empty() && finished.stopped.empty()) {
        return;
    }
    logger_.notice("Transfers finished completed=" + std::to_string(finished.completed.size()) +
                   " stopped=" + std::to_string(finished.stopped.size()));
    finished_.yield(std::move(finished));
}

// --- Recovery and sweep ---

std::optional<std::string> TransferCoordinator::removeStagingFolderOf(const TransferJob& job) const {
    DestinationAccess access(job.destination, destinationResolver_, mounts_);
    const auto path = access.url().fileSystemPath();
    struct stat status {};
    if (!path || ::stat(path->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw DownloadError::invalidDestination();
    }
    std::optional<std::string> left = cleanup_.remove(
        DownloadWorkArea::stagingFolder(job.id, access.url()), job.id,
        StagingFolderCleanup::PartialItem::removeOrKeepRecord, true, StagingFolderCleanup::Removal::again);
    return left;
}

void TransferCoordinator::keepUnfinishedRemoval(const UUID& jobID, const std::string& left) const {
    logger_.notice("Removal left the partial item, which nothing proves the download's job=" +
                   jobID.uuidString() + " item=" + left);
    queue_->recordRemovalLeftItem(jobID, left);
}

void TransferCoordinator::recoverInterruptedAttempts() {
    std::unordered_set<UUID> seenRemovals;
    // Only jobs with an attempt or an interrupted removal have anything to settle.
    const std::vector<TransferJob> unsettled = queue_->unsettledJobs();
    for (const auto& job : unsettled) {
        {
            std::lock_guard lock(mutex_);
            if (workers_.contains(job.id) || startingAttempts_.contains(job.id)) {
                continue;
            }
        }
        const auto attemptID = job.state.activeAttemptID();
        const CancellationRequest request{job.id, attemptID.value_or(UUID())};
        switch (job.state.stateCase()) {
        case TransferState::Case::transferring:
            queue_->recordFailure(job.id, *attemptID, TransferFailure::retry(RetryReason::connectionLost),
                                  wallNow(), std::string(recoveryDetail));
            clearError(job.id);
            break;
        case TransferState::Case::pausing:
            queue_->finishCancellation(request);
            clearError(job.id);
            break;
        case TransferState::Case::removing: {
            // Not while the removal that recorded it is carrying it out, nor once it has.
            const RemovalTurn turn(*this, job.id, RemovalTurn::Wait::never);
            if (!turn.taken()) {
                break;
            }
            if (const std::optional<TransferJob> current = queue_->job(job.id);
                !current || current->state != job.state) {
                break;
            }
            try {
                if (const std::optional<std::string> left = removeStagingFolderOf(job)) {
                    queue_->markRemovalInterrupted(request, std::nullopt);
                    keepUnfinishedRemoval(job.id, *left);
                } else {
                    queue_->finishCancellation(request);
                }
                clearError(job.id);
            } catch (const std::exception& error) {
                queue_->markRemovalInterrupted(request, std::string(error.what()));
            }
            break;
        }
        case TransferState::Case::needsAttention: {
            if (!job.state.isInterruptedRemoval()) {
                break;
            }
            seenRemovals.insert(job.id);
            {
                std::lock_guard lock(mutex_);
                const auto retry = removalRetries_.find(job.id);
                if (retry != removalRetries_.end() && retry->second > monotonicNow()) {
                    break;
                }
            }
            // Not beside a user's removal or restart of the job, nor after one that finished it.
            const RemovalTurn turn(*this, job.id, RemovalTurn::Wait::never);
            if (!turn.taken()) {
                break;
            }
            const std::optional<TransferJob> current = queue_->job(job.id);
            if (!current || !current->state.isInterruptedRemoval()) {
                break;
            }
            {
                std::lock_guard lock(mutex_);
                removalRetries_[job.id] = monotonicNow() + removalRetryInterval;
            }
            try {
                if (const std::optional<std::string> left = removeStagingFolderOf(job)) {
                    // The staging folder stays with the record of the item, and the job with it: its row
                    // names the item, until the user deletes it (the next retry then finishes) or removes
                    // the job.
                    keepUnfinishedRemoval(job.id, *left);
                    break;
                }
                queue_->remove(job.id);
                std::lock_guard lock(mutex_);
                removalRetries_.erase(job.id);
            } catch (const std::exception& error) {
                queue_->updateRemovalDetail(job.id, std::string(error.what()));
            }
            break;
        }
        default:
            break;
        }
    }
    std::lock_guard lock(mutex_);
    std::erase_if(removalRetries_, [&](const auto& entry) { return !seenRemovals.contains(entry.first); });
}

bool TransferCoordinator::sweepMayRemove(const UUID& jobID, bool completedJob) const {
    {
        std::lock_guard lock(mutex_);
        if (workers_.contains(jobID) || preparingDestinations_.contains(jobID) ||
            interrupting_.contains(jobID)) {
            return false;
        }
    }
    // After the bookkeeping: an enqueue leaves the destinations being prepared only once its job is in
    // the queue.
    const std::optional<TransferJob> job = queue_->job(jobID);
    return completedJob ? job && job->state.is(TransferState::Case::completed) : !job;
}

void TransferCoordinator::sweepStagingFolders() {
    std::vector<DownloadDestination> departed;
    {
        std::lock_guard lock(mutex_);
        nextSweep_ = monotonicNow() + sweepInterval;
        departed = departedDestinations_;
    }
    std::vector<TransferJob> jobs;
    try {
        jobs = queue_->snapshot().jobs;
    } catch (const std::exception&) {
        return;
    }
    std::unordered_set<UUID> known;
    for (const auto& job : jobs) {
        known.insert(job.id);
    }
    std::unordered_set<UUID> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [jobID, task] : workers_) {
            known.insert(jobID);
            running.insert(jobID);
        }
    }

    for (const auto& job : jobs) {
        if (running.contains(job.id) || !job.state.is(TransferState::Case::completed)) {
            continue;
        }
        if (auto access = openFolder(job.destination, destinationResolver_, mounts_)) {
            const RemovalTurn turn(*this, job.id, RemovalTurn::Wait::never);
            if (!turn.taken() || !sweepMayRemove(job.id, true)) {
                continue; // being removed, or restarted since the snapshot
            }
            try {
                // Not synced: the job stays in the queue until its folder's absence is durable.
                cleanup_.remove(DownloadWorkArea::stagingFolder(job.id, access->url()), job.id,
                                StagingFolderCleanup::PartialItem::keep, false);
            } catch (const std::exception&) {
                // Tried again at the next sweep.
            }
        }
    }

    // Each folder once: through the first destination with a bookmark, else the last one seen.
    std::map<std::string, DownloadDestination> folders;
    const auto consider = [&](const DownloadDestination& destination) {
        const std::string key = destination.directory.standardized().path();
        const auto existing = folders.find(key);
        if (existing == folders.end() || !existing->second.bookmark) {
            folders.insert_or_assign(key, destination);
        }
    };
    for (const auto& job : jobs) {
        consider(job.destination);
    }
    for (const auto& destination : departed) {
        consider(destination);
    }

    for (const auto& [key, destination] : folders) {
        const auto access = openFolder(destination, destinationResolver_, mounts_);
        if (!access) {
            continue;
        }
        const std::string folder = *access->url().fileSystemPath();
        for (const auto& name : entryNames(folder)) {
            const auto jobID = DownloadWorkArea::stagingJobID(name);
            if (!jobID || known.contains(*jobID)) {
                continue;
            }
            struct stat status {};
            if (::lstat((folder + "/" + name).c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                continue; // a file or a link that merely carries the name stays
            }
            // The snapshot may predate a job enqueued since, whose folder the listing already shows; and
            // a download published under such a name (a server's folder may carry one) is no staging folder.
            const URL staging = access->url().appendingPathComponent(name, true);
            const RemovalTurn turn(*this, *jobID, RemovalTurn::Wait::never);
            if (!turn.taken() || !sweepMayRemove(*jobID, false) ||
                !StagingFolderCleanup::isLeftover(staging, *jobID)) {
                continue;
            }
            try {
                // A payload that moved out is the partial item of a job that left the queue: it goes first
                // when it is certainly the job's, else it stays with the manifest that records it.
                cleanup_.remove(staging, *jobID, StagingFolderCleanup::PartialItem::removeOrKeepRecord);
            } catch (const std::exception&) {
                // Tried again at the next sweep.
            }
        }
    }
}

} // namespace quillmere

/*
 * Keeps the download queue and moves its jobs between states as attempts, failures and user
 * operations are reported. Changes take commitMutex_, read head_, edit a copy of the job and hand
 * it to a commit function, then call finish() with the lock; queries read published_ under mutex_
 * instead. An attempt gets its ID when it is claimed, and later reports carry that ID, so that a
 * report from an attempt the job has since left changes nothing. Rejected operations throw before
 * anything is committed.
 */
#include "QuillmereTransfers/Queue/TransferQueue.h"

#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quillmere {

namespace {

using ErrorCase = TransferQueueError::Case;
using StateCase = TransferState::Case;

// Stays at the maximum instead of wrapping to 0, which would bring back the short retry delays of
// a first failure and make a restart epoch repeat an earlier one.
constexpr std::uint64_t saturatingIncrement(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Runs before the lock is taken and before anything is added, so one unsuitable request rejects
// the whole batch. A new request must be queued and have no durable bytes yet.
void requireNewRequests(const std::vector<TransferJob>& requests) {
    for (const TransferJob& request : requests) {
        if (!request.state.is(StateCase::queued) || request.durableByteCount != 0) {
            throw TransferQueueError(ErrorCase::invalidSnapshot);
        }
    }
}

// Jobs that an enqueue request may match: those that will still deliver a result to the user.
bool canMatch(const TransferJob& job) {
    return !job.state.is(StateCase::removing) && !job.state.is(StateCase::completed) &&
           !job.state.isInterruptedRemoval();
}

// What a request and a job must share, besides their connection, to count as the same download: remote
// path, kind (absent counts as file), file name and folder, as one text for hashing.
std::string matchKey(const TransferJob& job) {
    // The null characters keep neighbouring parts apart. Without them, name "x" in folder "/y/z"
    // and name "x/y" in folder "/z" would both end in "x/y/z" and count as the same download.
    std::string key = job.remotePath;
    key += '\0';
    key += rawValue(job.kind.value_or(RemoteEntryKind::file));
    key += '\0';
    key += job.destination.preferredFileName;
    key += '\0';
    key += job.destination.directory.standardized().path();
    return key;
}

} // namespace

TransferQueue::TransferQueue(std::shared_ptr<TransferQueueStore> store) : store_(std::move(store)) {
    if (!store_) {
        throw std::invalid_argument("TransferQueue needs a store");
    }
    const TransferQueueSnapshot loaded = store_->load().value_or(TransferQueueSnapshot::empty());
    TransferQueueSnapshot candidate = loaded;
    // Limits are brought into range before validate() sees the snapshot. `loaded` stays untouched
    // so that the comparison further down can tell whether anything was corrected.
    for (ConnectionInstance& instance : candidate.instances) {
        instance.maximumConcurrentTransfers = ConcurrencyLimit::clamped(instance.maximumConcurrentTransfers);
    }
    candidate.validate();
    // No attempt survives the process that ran it.
    for (TransferJob& job : candidate.jobs) {
        // An interrupted transfer can simply be claimed again, and an interrupted pause has
        // nothing left to wait for. An interrupted removal may have stopped halfway, so it is
        // neither requeued nor dropped but waits for attention.
        switch (job.state.stateCase()) {
        case StateCase::transferring:
            job.state = TransferState::queued();
            break;
        case StateCase::pausing:
            job.state = TransferState::paused();
            break;
        case StateCase::removing:
            job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
            break;
        default:
            break;
        }
    }
    // The store is written only when loading changed something, and before head_ takes the
    // corrected jobs, so a failing save leaves no half-built queue behind.
    if (candidate.instances != loaded.instances || candidate.jobs != loaded.jobs) {
        store_->save(candidate);
    }
    head_ = TransferQueueState(candidate);
    published_ = head_;
    // Noted in published_ alone, since that is where takeNewlyOutstandingJobs() collects from.
    published_.noteNewlyOutstanding();
}

TransferQueueSnapshot TransferQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return published_.snapshot();
}

std::optional<TransferJob> TransferQueue::job(const UUID& jobID) const {
    std::lock_guard lock(mutex_);
    if (const TransferJob* job = published_.job(jobID)) {
        return *job;
    }
    return std::nullopt;
}

std::optional<ConnectionInstance> TransferQueue::instance(const UUID& instanceID) const {
    std::lock_guard lock(mutex_);
    for (const ConnectionInstance& instance : published_.instances()) {
        if (instance.id == instanceID) {
            return instance;
        }
    }
    return std::nullopt;
}

std::vector<TransferJob> TransferQueue::jobsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<TransferJob> jobs;
    // The filter runs while mutex_ is held, so it should be quick and must not call back into
    // queries of this queue.
    published_.forEachJob([&](const TransferJob& job) {
        if (wanted(job)) {
            jobs.push_back(job);
        }
    });
    return jobs;
}

std::vector<UUID> TransferQueue::jobIDsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<UUID> ids;
    published_.forEachJob([&](const TransferJob& job) {
        if (wanted(job)) {
            ids.push_back(job.id);
        }
    });
    return ids;
}

std::vector<TransferJob> TransferQueue::unsettledJobs() const {
    return publishedJobsOf(TransferQueueState::Kind::unsettled);
}

std::vector<TransferJob> TransferQueue::jobsWaitingToRetry() const {
    return publishedJobsOf(TransferQueueState::Kind::waitingToRetry);
}

std::vector<TransferJob> TransferQueue::publishedJobsOf(TransferQueueState::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<TransferJob> jobs;
    published_.forEachOf(kind, [&](const TransferJob& job) {
        // Returning true keeps the walk going, so that the jobs of this kind are gathered to the
        // last.
        jobs.push_back(job);
        return true;
    });
    return jobs;
}

bool TransferQueue::hasOutstandingJobs() const {
    std::lock_guard lock(mutex_);
    return published_.outstandingCount() > 0;
}

std::vector<UUID> TransferQueue::takeNewlyOutstandingJobs() {
    std::lock_guard lock(mutex_);
    std::vector<UUID> noted = published_.takeNewlyOutstanding();
    // A job may have been removed or settled between being noted and being collected here; such
    // IDs are dropped. Collecting also takes the notes out of published_, so a caller must act on
    // what it receives.
    std::erase_if(noted, [&](const UUID& id) {
        const TransferJob* job = published_.job(id);
        return !job || !job->state.isOutstanding();
    });
    return noted;
}

void TransferQueue::compactStore() {
    std::unique_lock lock(commitMutex_);
    // Takes head_, the state that commits build on, and holds commitMutex_ so that no other commit
    // can slip in between the snapshot and the compaction.
    store_->compact(head_.snapshot());
    finish(lock);
}

// --- Adding jobs ---

std::vector<EnqueueOutcome> TransferQueue::enqueue(const std::vector<TransferJob>& requests) {
    // Each request either matches a job that is already there or is added, and the outcomes come
    // back in the order of the requests. The additions go into one commit; when every request
    // matched, nothing is committed.
    requireNewRequests(requests);
    std::unique_lock lock(commitMutex_);
    std::unordered_map<UUID, const ConnectionProfile*> profiles;
    for (const ConnectionInstance& instance : head_.instances()) {
        // The pointers lead into head_, which stays unchanged until the commit at the end because
        // commitMutex_ is held.
        profiles.emplace(instance.id, &instance.profile);
    }
    // Two different connection instances count as the same when their profiles have the same
    // server. An instance ID that head_ does not know equals only itself.
    const auto sameServer = [&](const UUID& a, const UUID& b) {
        if (a == b) {
            return true;
        }
        auto first = profiles.find(a);
        auto second = profiles.find(b);
        return first != profiles.end() && second != profiles.end() &&
               first->second->hasSameServer(*second->second);
    };

    // The jobs a request may match, by key, each list in queue order; added requests join at the end.
    std::vector<TransferJob> added;
    std::unordered_map<std::string, std::vector<const TransferJob*>> candidates;
    head_.forEachJob([&](const TransferJob& job) {
        if (canMatch(job)) {
            candidates[matchKey(job)].push_back(&job);
        }
    });
    // Reserving the full size matters for correctness, not just speed: `candidates` keeps pointers
    // into this vector, and growth beyond the reserved room would leave them dangling.
    added.reserve(requests.size());
    std::vector<EnqueueOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const TransferJob& request : requests) {
        // The key narrows the search to jobs with the same path, kind, name and folder; the
        // connection is compared separately because different instance IDs can stand for the same
        // server. The first match in the list wins, so an existing job is preferred to one added
        // by this call.
        std::vector<const TransferJob*>& sameKey = candidates[matchKey(request)];
        const auto match = std::find_if(sameKey.begin(), sameKey.end(), [&](const TransferJob* existing) {
            return sameServer(existing->connectionInstanceID, request.connectionInstanceID);
        });
        if (match != sameKey.end()) {
            outcomes.push_back(EnqueueOutcome::matched(**match));
        } else {
            added.push_back(request);
            // Listing the added request here makes a duplicate later in the same batch match it:
            // two equal requests give one added and one matched outcome.
            sameKey.push_back(&added.back()); // `added` never reallocates: its room was reserved
            outcomes.push_back(EnqueueOutcome::added(request));
        }
    }
    if (!added.empty()) {
        commitJobs({}, std::move(added));
    }
    finish(lock);
    return outcomes;
}

void TransferQueue::appendJobs(const std::vector<TransferJob>& jobs) {
    // Unlike enqueue(), this looks for no matching jobs, so a request equal to an existing job is
    // added beside it.
    requireNewRequests(jobs);
    std::unique_lock lock(commitMutex_);
    commitJobs({}, jobs);
    finish(lock);
}

// --- Attempts ---

std::vector<TransferAttempt> TransferQueue::claimAttempts(Date now,
                                                          const std::unordered_set<UUID>& skippingInstances,
                                                          const std::unordered_set<UUID>& skippingJobs) {
    return claimAttempts(ClaimFilter{now, skippingInstances, skippingJobs});
}

std::vector<TransferAttempt> TransferQueue::claimAttempts(const ClaimFilter& filter) {
    std::unique_lock lock(commitMutex_);
    std::vector<TransferJob> claimed;
    // No job is finishing here, so no slot is counted as freed. The selection only fills
    // `claimed`; the jobs start to count as transferring with the commit below, and both steps
    // share one lock so that two callers cannot claim the same job.
    std::vector<TransferAttempt> attempts = selectClaims(filter, std::nullopt, claimed);
    if (!attempts.empty()) {
        commitJobs(std::move(claimed));
    }
    finish(lock);
    return attempts;
}

std::vector<TransferAttempt> TransferQueue::selectClaims(const ClaimFilter& filter,
                                                         const std::optional<UUID>& freed,
                                                         std::vector<TransferJob>& claimed) const {
    // Free slots per instance: its limit less its active jobs.
    std::unordered_map<UUID, std::int64_t> free;
    std::int64_t openInstances = 0;
    for (const ConnectionInstance& instance : head_.instances()) {
        // `freed` names the instance of a job that is completing but still counts as active in
        // head_. With a limit of 3, three active jobs and this instance freed, 3 - 3 + 1 leaves
        // one slot. The result can be negative when the limit was lowered while jobs were running.
        const std::int64_t slots = instance.maximumConcurrentTransfers - head_.activeAttempts(instance.id) +
                                   (freed == instance.id ? 1 : 0);
        free.emplace(instance.id, slots);
        openInstances += slots > 0 ? 1 : 0;
    }

    // Free places per account limit: its limit less the active jobs of the instances on that account.
    std::vector<std::int64_t> accountFree;
    std::unordered_map<UUID, std::size_t> accountOf;
    for (const TransferQueue::AccountLimit& account : filter.accountLimits) {
        accountFree.push_back(account.limit);
    }
    for (const ConnectionInstance& instance : head_.instances()) {
        for (std::size_t index = 0; index < filter.accountLimits.size(); ++index) {
            // An instance counts against the first account limit with the same server, and the
            // active jobs of several instances add up: a limit of 4 with 2 and 1 active leaves 1.
            // An instance that fits no account limit is held by its own slots alone.
            if (instance.profile.hasSameServer(filter.accountLimits[index].profile)) {
                accountOf.emplace(instance.id, index);
                accountFree[index] -= head_.activeAttempts(instance.id) - (freed == instance.id ? 1 : 0);
                break;
            }
        }
    }

    std::vector<TransferAttempt> attempts;
    head_.forEachOf(TransferQueueState::Kind::claimable, [&](const TransferJob& job) {
        // Once no instance has a free slot, the rest of the queue cannot yield a claim, so the
        // walk ends early.
        if (openInstances <= 0) {
            return false;
        }
        const TransferState::Retry* retry = job.state.retry();
        // A retry is due from the very moment of its date. A claimed job need not pass through the
        // queued state first.
        const bool due = job.state.is(StateCase::queued) || (retry != nullptr && retry->at <= filter.now);
        const auto slots = free.find(job.connectionInstanceID);
        const auto account = accountOf.find(job.connectionInstanceID);
        // A job that cannot run now is passed over rather than ending the walk, so a full instance
        // or account does not hold back jobs of others further on.
        if (!due || slots == free.end() || slots->second <= 0 ||
            (account != accountOf.end() && accountFree[account->second] <= 0) ||
            filter.skippingInstances.contains(job.connectionInstanceID) ||
            filter.skippingJobs.contains(job.id)) {
            return true;
        }
        if (account != accountOf.end()) {
            --accountFree[account->second];
        }
        // The fresh ID ties later reports to this attempt. The caller's TransferAttempt and the
        // job to commit both carry it in their transferring state.
        const UUID attemptID = UUID::random();
        TransferJob transferring = job;
        transferring.state = TransferState::transferring(attemptID);
        attempts.push_back(TransferAttempt{attemptID, transferring});
        claimed.push_back(std::move(transferring));
        // The slot is used up right away, so later jobs in the same walk see the reduced number.
        // openInstances drops when the last slot goes, which is what lets the walk stop.
        if (--slots->second == 0) {
            --openInstances;
        }
        return true;
    });
    return attempts;
}

// Shared path for reports from a running attempt. `change` edits a copy, so when it throws nothing
// is committed and the lock is released by its destructor. The result is false, with nothing
// changed, when transferringJob() finds no such job for this attempt, for example after the user
// paused it.
template <typename Change>
bool TransferQueue::commitTransferringJob(const UUID& jobID, const UUID& attemptID, Change change) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* transferring = transferringJob(jobID, attemptID);
    if (!transferring) {
        finish(lock);
        return false;
    }
    TransferJob job = *transferring;
    change(job);
    commitJob(std::move(job));
    finish(lock);
    return true;
}

bool TransferQueue::recordProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                                   const RemoteFileVersion& version) {
    return commitTransferringJob(jobID, attemptID,
                                 [&](TransferJob& job) { applyProgress(job, durableBytes, version); });
}

bool TransferQueue::recordFailure(const UUID& jobID, const UUID& attemptID, const TransferFailure& failure,
                                  Date now, const std::optional<std::string>& detail) {
    return commitTransferringJob(jobID, attemptID, [&](TransferJob& job) {
        job.statusDetail = detail;
        if (auto reason = failure.retryReason()) {
            // Counted before the delay is looked up: the first failure in a row makes the count 1
            // and waits 5 s, the second 15 s, the third 30 s, and from the fourth on 60 s. Growing
            // durable progress sets the count back to 0 in applyProgress().
            job.consecutiveFailureCount = saturatingIncrement(job.consecutiveFailureCount);
            job.state = TransferState::waitingToRetry(
                now.addingSeconds(RetryPolicy::retryDelay(job.consecutiveFailureCount)), *reason);
        } else {
            // The issue is dereferenced without a check, so a failure that gives no retry reason
            // must carry an issue.
            job.state = TransferState::needsAttention(*failure.issue());
        }
    });
}

bool TransferQueue::requeue(const UUID& jobID, const UUID& attemptID) {
    // Puts the job back without counting a failure; its progress and its failure count stay as
    // they are.
    return commitTransferringJob(jobID, attemptID,
                                 [](TransferJob& job) { job.state = TransferState::queued(); });
}

bool TransferQueue::recordStartedBeside(const UUID& jobID, const std::string& item, bool changed) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(jobID);
    // Takes no attempt ID and looks at no state. Recording the same item and flag again commits
    // nothing and returns false, as does an unknown job.
    if (current == nullptr || (current->besideItem == item && current->besideItemChanged == changed)) {
        finish(lock);
        return false;
    }
    TransferJob job = *current;
    job.besideItem = item;
    job.besideItemChanged = changed;
    commitJob(std::move(job));
    finish(lock);
    return true;
}

bool TransferQueue::complete(const UUID& jobID, const UUID& attemptID, const URL& destination,
                             const std::optional<std::string>& detail) {
    return commitTransferringJob(jobID, attemptID,
                                 [&](TransferJob& job) { applyCompletion(job, destination, detail); });
}

bool TransferQueue::completeWithProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                                         const RemoteFileVersion& version, const URL& destination,
                                         const std::optional<std::string>& detail) {
    // Without a claim filter the shared function selects no new attempts and only completes the
    // job.
    return completeWithProgressAndClaim(jobID, attemptID, durableBytes, version, destination, detail,
                                        std::nullopt)
        .completed;
}

TransferQueue::Completion TransferQueue::completeWithProgressAndClaim(
    const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes, const RemoteFileVersion& version,
    const URL& destination, const std::optional<std::string>& detail, const std::optional<ClaimFilter>& next,
    const ClaimObserver& claiming) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* transferring = transferringJob(jobID, attemptID);
    if (!transferring) {
        finish(lock);
        return {};
    }
    TransferJob job = *transferring;
    // Progress goes first because applyCompletion() compares the durable bytes with the version
    // recorded here. Both work on a copy, so if either throws the job stays transferring as it
    // was.
    applyProgress(job, durableBytes, version);
    applyCompletion(job, destination, detail);
    Completion completion{true, {}};
    std::vector<TransferJob> changed;
    if (next) {
        // head_ still shows the finishing job as active, so its instance is passed as the freed
        // one. This lets its slot go to the next job within the same commit.
        completion.claimed = selectClaims(*next, job.connectionInstanceID, changed);
    }
    changed.insert(changed.begin(), std::move(job));
    // The completion and the new claims are committed together, with the completed job first.
    commitJobs(std::move(changed));
    // The observer hears of the claims after the commit but before finish(), while this call still
    // holds commitMutex_. It must therefore not call operations of this queue that take that lock.
    if (claiming && !completion.claimed.empty()) {
        claiming(completion.claimed);
    }
    finish(lock);
    return completion;
}

void TransferQueue::applyProgress(TransferJob& job, std::uint64_t durableBytes,
                                  const RemoteFileVersion& version) {
    // A version without a date takes the one the download found, date and all, when the sizes agree. A
    // folder's is the sum of its files' recorded sizes, each file held to its own version as it is copied:
    // the sum shrinks, with nothing changed, when the download leaves items out that the server no longer
    // finds.
    const bool folderLeftItemsOut = job.kind == RemoteEntryKind::directory && job.remoteVersion &&
                                    !job.remoteVersion->modificationDate && !version.modificationDate &&
                                    version.byteCount < job.remoteVersion->byteCount;
    if (job.remoteVersion && !job.remoteVersion->admits(version) && !folderLeftItemsOut) {
        throw TransferQueueError(ErrorCase::sourceChanged);
    }
    // Both checks come before the first change to `job`, so a rejected report leaves it as it was.
    if (durableBytes > version.byteCount) {
        throw TransferQueueError(ErrorCase::invalidProgress);
    }
    // Only growth counts as recovery. Going from 100 to 150 bytes clears the failures, while
    // reporting 100 again keeps them, so an attempt that gets nowhere still moves on to longer
    // waits.
    if (durableBytes > job.durableByteCount) {
        job.consecutiveFailureCount = 0;
    }
    job.remoteVersion = version;
    job.durableByteCount = durableBytes;
}

void TransferQueue::applyCompletion(TransferJob& job, const URL& destination,
                                    const std::optional<std::string>& detail) {
    // Complete means that the durable bytes equal the recorded size exactly. An empty file passes
    // with 0 of 0 bytes, but its version must have been recorded first.
    if (!job.remoteVersion || job.durableByteCount != job.remoteVersion->byteCount ||
        !destination.isFileURL()) {
        throw TransferQueueError(ErrorCase::incompleteTransfer);
    }
    job.state = TransferState::completed(destination);
    job.statusDetail = detail;
}

bool TransferQueue::finishCancellation(const CancellationRequest& request) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(request.jobID);
    if (!current) {
        finish(lock);
        return false;
    }
    // The job's present state decides, not the operation that first asked for the stop. If the
    // user paused a job and then removed it while the same attempt was stopping, the end of that
    // attempt removes the job. A different attempt ID matches neither case and changes nothing.
    if (current->state == TransferState::pausing(request.attemptID)) {
        TransferJob job = *current;
        job.state = TransferState::paused();
        commitJob(std::move(job));
    } else if (current->state == TransferState::removing(request.attemptID)) {
        commitRemoval(request.jobID);
    } else {
        finish(lock);
        return false;
    }
    finish(lock);
    return true;
}

bool TransferQueue::finishPause(const CancellationRequest& request,
                                const std::optional<std::pair<std::uint64_t, RemoteFileVersion>>& kept) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(request.jobID);
    // Answers pausing alone. When a removal has taken over meanwhile this returns false, and
    // finishCancellation() has to end the attempt.
    if (!current || current->state != TransferState::pausing(request.attemptID)) {
        finish(lock);
        return false;
    }
    TransferJob job = *current;
    // The bytes the attempt kept are recorded in the same commit as the pause. If applyProgress()
    // rejects them, the job is paused with the progress it had before.
    if (kept) {
        try {
            applyProgress(job, kept->first, kept->second);
        } catch (const TransferQueueError&) {
            job = *current; // the attempt's stop is what matters here; its next attempt meets the change
        }
    }
    job.state = TransferState::paused();
    commitJob(std::move(job));
    finish(lock);
    return true;
}

bool TransferQueue::recordPausedProgress(const TransferJob& attemptJob, std::uint64_t durableBytes,
                                         const RemoteFileVersion& version) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(attemptJob.id);
    // Meant for progress that arrives after the job is already paused, when no attempt ID is left
    // to compare. The restart epoch and the destination take its place: restart() raises the
    // epoch, so bytes from before a restart are not credited to the new download, and bytes kept
    // at an old destination are not credited after relocate().
    if (!current || !current->state.is(TransferState::Case::paused) ||
        current->restartEpoch != attemptJob.restartEpoch || current->destination != attemptJob.destination) {
        finish(lock);
        return false;
    }
    TransferJob job = *current;
    try {
        applyProgress(job, durableBytes, version);
    } catch (const TransferQueueError&) {
        finish(lock);
        return false;
    }
    // Equal progress is not committed again, and false tells the caller that nothing was recorded.
    if (job == *current) {
        finish(lock);
        return false;
    }
    commitJob(std::move(job));
    finish(lock);
    return true;
}

void TransferQueue::markRemovalInterrupted(const CancellationRequest& request,
                                           const std::optional<std::string>& detail) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(request.jobID);
    // A job without an active attempt, or with another one, fails this comparison, so a late
    // report does not disturb it.
    if (!current || current->state.activeAttemptID() != request.attemptID) {
        finish(lock);
        return;
    }
    TransferJob job = *current;
    job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    job.statusDetail = detail;
    commitJob(std::move(job));
    finish(lock);
}

// Shared path for notes on a job whose removal was interrupted. A job that is gone or in another
// state is left alone, and a change that alters nothing is not committed.
template <typename Change>
void TransferQueue::commitInterruptedRemoval(const UUID& jobID, Change change) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(jobID);
    if (!current || !current->state.isInterruptedRemoval()) {
        finish(lock);
        return;
    }
    TransferJob job = *current;
    change(job);
    if (job != *current) {
        commitJob(std::move(job));
    }
    finish(lock);
}

void TransferQueue::updateRemovalDetail(const UUID& jobID, const std::optional<std::string>& detail) {
    commitInterruptedRemoval(jobID, [&](TransferJob& job) {
        // A null detail clears the message but keeps the recorded left item.
        job.statusDetail = detail;
        if (detail) {
            // A failure says nothing of what is at the partial item's name now.
            job.leftItem.reset();
        }
    });
}

void TransferQueue::recordRemovalLeftItem(const UUID& jobID, const std::string& item) {
    commitInterruptedRemoval(jobID, [&](TransferJob& job) {
        // The counterpart of updateRemovalDetail(): a recorded item replaces the failure text, as
        // a new failure text replaces the item.
        job.leftItem = item;
        job.statusDetail.reset();
    });
}

std::unordered_set<UUID> TransferQueue::expediteRetries(Date now, const std::set<RetryReason>& reasons) {
    std::unique_lock lock(commitMutex_);
    // Changes are gathered during the walk and committed after it, so head_ is not altered while
    // it is being iterated.
    std::vector<TransferJob> changed;
    std::unordered_set<UUID> requeued;
    head_.forEachOf(TransferQueueState::Kind::waitingToRetry, [&](const TransferJob& job) {
        const TransferState::Retry* retry = job.state.retry();
        if (!reasons.contains(retry->reason)) {
            return true;
        }
        const Date expedited = now.addingSeconds(RetryPolicy::expediteDelay(job.consecutiveFailureCount));
        // A retry is only ever brought forward. With two failures the shortened delay is 5 s: a
        // retry due in 15 s moves to 5 s from now, one due in 3 s stays. A retry already due also
        // stays, since claimAttempts() takes it as it is.
        if (!(expedited < retry->at)) {
            return true;
        }
        TransferJob sooner = job;
        // With a count of 0 or 1 the delay is 0 and the job is queued at once. The set returned
        // holds the connection instances of such jobs, not the job IDs.
        if (expedited <= now) {
            sooner.state = TransferState::queued();
            requeued.insert(job.connectionInstanceID);
        } else {
            sooner.state = TransferState::waitingToRetry(expedited, retry->reason);
        }
        changed.push_back(std::move(sooner));
        return true;
    });
    if (!changed.empty()) {
        commitJobs(std::move(changed));
    }
    finish(lock);
    return requeued;
}

void TransferQueue::releaseRetry(const UUID& jobID, Date scheduledAt) {
    std::unique_lock lock(commitMutex_);
    const TransferJob* current = head_.job(jobID);
    const TransferState::Retry* retry = current ? current->state.retry() : nullptr;
    // The date must be the very one the caller was waiting for. If the job has failed again or was
    // expedited since, its date differs and the newer schedule stands.
    if (retry == nullptr || retry->at != scheduledAt) {
        finish(lock);
        return;
    }
    TransferJob job = *current;
    job.state = TransferState::queued();
    commitJob(std::move(job));
    finish(lock);
}

// --- User operations ---

std::optional<CancellationRequest> TransferQueue::pause(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    // A job with an active attempt cannot be paused at once: it becomes pausing, and the caller
    // gets a request with the attempt's ID to stop it and then report through finishPause() or
    // finishCancellation(). Without an attempt the job is paused here and nullopt is returned.
    TransferJob job = requireJob(jobID);
    switch (job.state.stateCase()) {
    case StateCase::transferring:
    case StateCase::pausing: {
        // Pausing again while the attempt is still stopping returns a request with the same
        // attempt ID.
        const CancellationRequest request{jobID, *job.state.activeAttemptID()};
        job.state = TransferState::pausing(request.attemptID);
        commitJob(std::move(job));
        finish(lock);
        return request;
    }
    case StateCase::queued:
    case StateCase::waitingToRetry:
        break;
    case StateCase::needsAttention:
        // Attention for an interrupted removal is not an ordinary failure; pausing it would lose
        // the mark that the removal is unfinished.
        if (job.state.isInterruptedRemoval()) {
            throw TransferQueueError(ErrorCase::cancellationInProgress);
        }
        break;
    case StateCase::removing:
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    case StateCase::paused:
    case StateCase::completed:
        finish(lock);
        return std::nullopt;
    }
    job.state = TransferState::paused();
    commitJob(std::move(job));
    finish(lock);
    return std::nullopt;
}

void TransferQueue::resume(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const TransferJob& current = requireJob(jobID);
    const TransferState& state = current.state;
    // Queued, transferring and completed jobs need nothing. A pausing job is refused, because its
    // attempt is still active and queueing it now could start a second one beside it.
    switch (state.stateCase()) {
    case StateCase::waitingToRetry:
    case StateCase::paused:
        break;
    case StateCase::needsAttention:
        if (state.isInterruptedRemoval()) {
            throw TransferQueueError(ErrorCase::cancellationInProgress);
        }
        break;
    case StateCase::pausing:
    case StateCase::removing:
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    case StateCase::queued:
    case StateCase::transferring:
    case StateCase::completed:
        finish(lock);
        return;
    }
    TransferJob job = current;
    // Skips what is left of a retry wait. Progress and the failure count are kept, so another
    // failure goes on with the longer delays.
    job.state = TransferState::queued();
    commitJob(std::move(job));
    finish(lock);
}

std::optional<CancellationRequest> TransferQueue::remove(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const TransferJob& current = requireJob(jobID);
    // While an attempt is active the job stays in the queue as removing, until
    // finishCancellation() is called with the same ID. This also turns a pause in progress into a
    // removal. Without an attempt the job is removed here.
    if (auto attemptID = current.state.activeAttemptID()) {
        TransferJob job = current;
        job.state = TransferState::removing(*attemptID);
        commitJob(std::move(job));
        finish(lock);
        return CancellationRequest{jobID, *attemptID};
    }
    commitRemoval(jobID);
    finish(lock);
    return std::nullopt;
}

CancellationRequest TransferQueue::recordRemoval(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const TransferJob& current = requireJob(jobID);
    // Unlike remove(), this keeps the job in the queue as removing even when no attempt is active;
    // a fresh ID then stands in for the attempt, so that finishCancellation() can match the
    // request. If the process ends first, the next load turns the state into an interrupted
    // removal.
    const CancellationRequest request{jobID, current.state.activeAttemptID().value_or(UUID::random())};
    // Repeating the call for a job already being removed returns the same ID and commits nothing.
    if (current.state != TransferState::removing(request.attemptID)) {
        TransferJob job = current;
        job.state = TransferState::removing(request.attemptID);
        commitJob(std::move(job));
    }
    finish(lock);
    return request;
}

void TransferQueue::move(const UUID& jobID, const std::optional<UUID>& before) {
    std::unique_lock lock(commitMutex_);
    const UUID instanceID = requireJob(jobID).connectionInstanceID;
    // Moving a job before itself changes nothing. It has to be caught here, because the job is
    // taken out of the list before the target is looked up.
    if (before == jobID) {
        finish(lock);
        return;
    }
    // Order can be changed only among jobs of one connection instance.
    if (before && requireJob(*before).connectionInstanceID != instanceID) {
        throw TransferQueueError(ErrorCase::differentInstances);
    }
    std::vector<TransferJob> jobs = head_.snapshot().jobs;
    const auto moving =
        std::find_if(jobs.begin(), jobs.end(), [&](const TransferJob& job) { return job.id == jobID; });
    TransferJob moved = std::move(*moving);
    jobs.erase(moving);
    // Positions are worked out after the job has been taken out, so they fit the shortened list.
    // The end of the list is the fallback, used when the job is the only one of its instance.
    std::size_t insertion = jobs.size();
    if (before) {
        for (std::size_t position = 0; position < jobs.size(); ++position) {
            if (jobs[position].id == *before) {
                insertion = position;
                break;
            }
        }
    } else {
        // Without a target the job goes right behind the last other job of its instance, not to
        // the end of the queue. Moving A1 in A1, B1, A2, B2 leaves B1, A2, B2; A2 is at index 1,
        // so the job goes in at 2 and gives B1, A2, A1, B2.
        for (std::size_t position = jobs.size(); position > 0; --position) {
            if (jobs[position - 1].connectionInstanceID == instanceID) {
                insertion = position;
                break;
            }
        }
    }
    jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(insertion), std::move(moved));
    commitOrder(std::move(jobs));
    finish(lock);
}

void TransferQueue::relocate(const UUID& jobID, const DownloadDestination& destination) {
    std::unique_lock lock(commitMutex_);
    TransferJob job = requireJob(jobID);
    // A running attempt works from its own copy of the job with the old destination, so the
    // destination may change only when no attempt is active.
    if (job.state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    job.destination = destination;
    commitJob(std::move(job));
    finish(lock);
}

void TransferQueue::restart(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    TransferJob job = requireJob(jobID);
    if (job.state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    // A completed job is left as it is, without an error.
    if (job.state.is(StateCase::completed)) {
        finish(lock);
        return;
    }
    // Forgetting the version as well as the bytes lets the next attempt accept whatever the server
    // has now; applyProgress() would otherwise compare it with the old version and could report a
    // changed source.
    job.durableByteCount = 0;
    job.remoteVersion.reset();
    job.consecutiveFailureCount = 0;
    job.statusDetail.reset();
    job.leftItem.reset();
    // The new epoch makes recordPausedProgress() turn away progress from an attempt before the
    // restart. A job never restarted has no epoch, counts as 0 and gets 1.
    job.restartEpoch = saturatingIncrement(job.restartEpoch.value_or(0));
    job.state = TransferState::queued();
    commitJob(std::move(job));
    finish(lock);
}

} // namespace quillmere

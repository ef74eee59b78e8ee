/*
 * Keeps the list of download jobs and moves each job through its states, with the store as its
 * lasting copy. Changes take commitMutex_, work out the new job from head_, hand it to one of the
 * commit helpers and end with finish(lock), also when nothing changed; a refused change throws
 * instead. Readers take mutex_ and see published_. An attempt starts in claimAttempts(), reports
 * under its job and attempt IDs, and ends by completing, failing or being cancelled. Cancelling
 * takes two steps: pause() or remove() marks the job and returns a request, and
 * finishCancellation() carries it out once the attempt has stopped.
 */
#include "QuillmereTransfers/TransferQueue.h"

#include "QuillmereTransfers/RetryPolicy.h"
#include "QuillmereTransfers/TransferQueueError.h"

#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace quillmere {

namespace {

using ErrorCase = TransferQueueError::Case;
using StateCase = TransferState::Case;

// Stays at the maximum instead of wrapping to 0, which would make a job with countless failures
// look like one that never failed.
constexpr std::uint64_t saturatingIncrement(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Runs before any lock is taken and throws at the first unfit request, so a batch is refused as a
// whole and the queue stays as it was.
void requireNewRequests(const std::vector<TransferJob>& requests) {
    for (const TransferJob& request : requests) {
        if (!request.state.is(StateCase::queued) || request.durableByteCount != 0) {
            throw TransferQueueError(ErrorCase::invalidSnapshot);
        }
    }
}

// Jobs that an enqueue request may match: those that will still deliver a result to the user.
bool canMatch(const TransferJob& job) {
    // Paused, waiting and failed jobs still match, so asking for such a download again adds no
    // second job; the match does not resume it either.
    return !job.state.is(StateCase::removing) && !job.state.is(StateCase::completed) &&
           !job.state.isInterruptedRemoval();
}

// What a request and a job must share, besides their connection, to count as the same download: remote
// path, kind (absent counts as file), file name and folder, as one text for hashing.
std::string matchKey(const TransferJob& job) {
    std::string key = job.remotePath;
    // The zero characters keep the fields apart. Without them the end of one field could read as
    // the start of the next, and two different downloads could share a key.
    key += '\0';
    key += rawValue(job.kind.value_or(RemoteEntryKind::file));
    key += '\0';
    key += job.destination.preferredFileName;
    key += '\0';
    key += job.destination.directory.standardized().path();
    return key;
}

} // namespace

// Loads the queue, repairs what a previous process left behind, and saves only if the repair
// changed something. A throw from load, validation or save leaves no queue object.
TransferQueue::TransferQueue(std::shared_ptr<TransferQueueStore> store) : store_(std::move(store)) {
    if (!store_) {
        throw std::invalid_argument("TransferQueue needs a store");
    }
    const TransferQueueSnapshot loaded = store_->load().value_or(TransferQueueSnapshot::empty());
    TransferQueueSnapshot candidate = loaded;
    // Limits are clamped before validate() runs, so validation sees the adjusted values.
    for (ConnectionInstance& instance : candidate.instances) {
        instance.maximumConcurrentTransfers = ConcurrencyLimit::clamped(instance.maximumConcurrentTransfers);
    }
    candidate.validate();
    // No attempt survives the process that ran it.
    for (TransferJob& job : candidate.jobs) {
        switch (job.state.stateCase()) {
        // Only the state is reset. The durable byte count and remote version stay, so the next
        // attempt still knows how far the job had come.
        case StateCase::transferring:
            job.state = TransferState::queued();
            break;
        case StateCase::pausing:
            job.state = TransferState::paused();
            break;
        // How far the removal got is unknown, so the job stays visible instead of vanishing.
        // pause() and resume() refuse it in this state.
        case StateCase::removing:
            job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
            break;
        default:
            break;
        }
    }
    if (candidate.instances != loaded.instances || candidate.jobs != loaded.jobs) {
        store_->save(candidate);
    }
    // The index is rebuilt before the copy, because job() looks up IDs through the index of
    // published_.
    head_.snapshot = std::move(candidate);
    head_.rebuildIndex();
    published_ = head_;
}

TransferQueueSnapshot TransferQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return published_.snapshot;
}

std::optional<TransferJob> TransferQueue::job(const UUID& jobID) const {
    std::lock_guard lock(mutex_);
    if (auto index = published_.indexOf(jobID)) {
        return published_.snapshot.jobs[*index];
    }
    return std::nullopt;
}

std::optional<ConnectionInstance> TransferQueue::instance(const UUID& instanceID) const {
    std::lock_guard lock(mutex_);
    for (const ConnectionInstance& instance : published_.snapshot.instances) {
        if (instance.id == instanceID) {
            return instance;
        }
    }
    return std::nullopt;
}

// The filter runs while mutex_ is held, so it should be quick and must not call back into this
// queue; other readers wait for it. The same holds for jobIDsWhere().
std::vector<TransferJob> TransferQueue::jobsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<TransferJob> jobs;
    for (const TransferJob& job : published_.snapshot.jobs) {
        if (wanted(job)) {
            jobs.push_back(job);
        }
    }
    return jobs;
}

std::vector<UUID> TransferQueue::jobIDsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<UUID> ids;
    for (const TransferJob& job : published_.snapshot.jobs) {
        if (wanted(job)) {
            ids.push_back(job.id);
        }
    }
    return ids;
}

// Holding commitMutex_ keeps other changes out while the store writes head_, so the compacted data
// cannot miss a commit made in between.
void TransferQueue::compactStore() {
    std::unique_lock lock(commitMutex_);
    store_->compact(head_.snapshot);
    finish(lock);
}

// --- Adding jobs ---

std::vector<EnqueueOutcome> TransferQueue::enqueue(const std::vector<TransferJob>& requests) {
    requireNewRequests(requests);
    std::unique_lock lock(commitMutex_);
    // These pointers lead into head_, as do those in `candidates` below. They hold only while
    // commitMutex_ is held and nothing has been committed, which is why the commit comes after all
    // matching.
    std::unordered_map<UUID, const ConnectionProfile*> profiles;
    for (const ConnectionInstance& instance : head_.snapshot.instances) {
        profiles.emplace(instance.id, &instance.profile);
    }
    // Equal IDs match even if the instance is not in the snapshot. Different IDs match only if
    // both instances are known and their profiles name the same server.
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
    for (const TransferJob& job : head_.snapshot.jobs) {
        if (canMatch(job)) {
            candidates[matchKey(job)].push_back(&job);
        }
    }
    added.reserve(requests.size());
    std::vector<EnqueueOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const TransferJob& request : requests) {
        // Looking up a new key creates an empty list, which the added request then joins. Two
        // equal requests in one batch therefore give one added job and one match.
        std::vector<const TransferJob*>& sameKey = candidates[matchKey(request)];
        const auto match = std::find_if(sameKey.begin(), sameKey.end(), [&](const TransferJob* existing) {
            return sameServer(existing->connectionInstanceID, request.connectionInstanceID);
        });
        if (match != sameKey.end()) {
            outcomes.push_back(EnqueueOutcome::matched(**match));
        } else {
            added.push_back(request);
            sameKey.push_back(&added.back()); // `added` never reallocates: its room was reserved
            outcomes.push_back(EnqueueOutcome::added(request));
        }
    }
    // When every request matched an existing job, there is nothing to commit.
    if (!added.empty()) {
        commitJobs({}, std::move(added));
    }
    finish(lock);
    return outcomes;
}

// Adds the jobs without looking for matches, unlike enqueue().
void TransferQueue::appendJobs(const std::vector<TransferJob>& jobs) {
    requireNewRequests(jobs);
    std::unique_lock lock(commitMutex_);
    commitJobs({}, jobs);
    finish(lock);
}

// --- Attempts ---

std::vector<TransferAttempt> TransferQueue::claimAttempts(Date now,
                                                          const std::unordered_set<UUID>& skippingInstances,
                                                          const std::unordered_set<UUID>& skippingJobs) {
    std::unique_lock lock(commitMutex_);
    // Free slots per instance: its limit less its active jobs.
    std::unordered_map<UUID, std::int64_t> free;
    for (const ConnectionInstance& instance : head_.snapshot.instances) {
        free.emplace(instance.id, instance.maximumConcurrentTransfers);
    }
    for (const TransferJob& job : head_.snapshot.jobs) {
        if (job.state.hasActiveAttempt()) {
            if (const auto slots = free.find(job.connectionInstanceID); slots != free.end()) {
                // The count is signed because it can fall below zero: with a limit of 2 and 3
                // active jobs it is -1, and the instance gets no new attempt until two of them
                // end.
                --slots->second;
            }
        }
    }
    // Counts the instances that still have a free slot, so that the scan below can stop as soon as
    // none is left instead of walking the whole queue.
    std::int64_t openInstances = 0;
    for (const auto& [instance, slots] : free) {
        openInstances += slots > 0 ? 1 : 0;
    }

    // Claims are collected by index and committed together after the scan. head_ does not change
    // meanwhile, so the indexes and the `job` references stay valid.
    JobChanges claimed;
    std::vector<TransferAttempt> attempts;
    for (std::size_t index = 0; index < head_.snapshot.jobs.size() && openInstances > 0; ++index) {
        const TransferJob& job = head_.snapshot.jobs[index];
        const TransferState::Retry* retry = job.state.retry();
        // A retry whose time is exactly `now` is due. Due jobs are taken in queue order, so with a
        // limit of 3 and one active job, the first two due jobs of that instance start.
        const bool due = job.state.is(StateCase::queued) || (retry != nullptr && retry->at <= now);
        if (!due) {
            continue;
        }
        const auto slots = free.find(job.connectionInstanceID);
        if (slots == free.end() || slots->second <= 0 ||
            skippingInstances.contains(job.connectionInstanceID) || skippingJobs.contains(job.id)) {
            continue;
        }
        const UUID attemptID = UUID::random();
        TransferJob transferring = job;
        transferring.state = TransferState::transferring(attemptID);
        // The attempt takes its copy first, because the next line moves the job away.
        attempts.push_back(TransferAttempt{attemptID, transferring});
        claimed.emplace_back(index, std::move(transferring));
        if (--slots->second == 0) {
            --openInstances;
        }
    }
    if (!attempts.empty()) {
        commitJobs(std::move(claimed));
    }
    finish(lock);
    return attempts;
}

// Shared path for reports from a running attempt. A report whose job and attempt IDs no longer
// belong to a transferring job changes nothing and returns false, which covers attempts that were
// paused, removed or replaced. `change` works on a copy, so if it throws, head_ keeps the old job.
template <typename Change>
bool TransferQueue::commitTransferringJob(const UUID& jobID, const UUID& attemptID, Change change) {
    std::unique_lock lock(commitMutex_);
    const auto index = indexOfTransferringJob(jobID, attemptID);
    if (!index) {
        finish(lock);
        return false;
    }
    TransferJob job = head_.snapshot.jobs[*index];
    change(job);
    commitJob(*index, std::move(job));
    finish(lock);
    return true;
}

bool TransferQueue::recordProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                                   const RemoteFileVersion& version) {
    return commitTransferringJob(jobID, attemptID,
                                 [&](TransferJob& job) { applyProgress(job, durableBytes, version); });
}

// A failure with a retry reason schedules another attempt; one without must carry an issue, which
// then waits for the user.
bool TransferQueue::recordFailure(const UUID& jobID, const UUID& attemptID, const TransferFailure& failure,
                                  Date now, const std::optional<std::string>& detail) {
    return commitTransferringJob(jobID, attemptID, [&](TransferJob& job) {
        job.statusDetail = detail;
        if (auto reason = failure.retryReason()) {
            // Counted before the delay is computed, so the first failure asks for the delay of
            // count 1, not 0.
            job.consecutiveFailureCount = saturatingIncrement(job.consecutiveFailureCount);
            job.state = TransferState::waitingToRetry(
                now.addingSeconds(RetryPolicy::retryDelay(job.consecutiveFailureCount)), *reason);
        } else {
            job.state = TransferState::needsAttention(*failure.issue());
        }
    });
}

bool TransferQueue::complete(const UUID& jobID, const UUID& attemptID, const URL& destination,
                             const std::optional<std::string>& detail) {
    return commitTransferringJob(jobID, attemptID,
                                 [&](TransferJob& job) { applyCompletion(job, destination, detail); });
}

// Applies the last progress and the completion in one commit. The completion check sees the new
// byte count, and if it throws, the progress is dropped with it.
bool TransferQueue::completeWithProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                                         const RemoteFileVersion& version, const URL& destination,
                                         const std::optional<std::string>& detail) {
    return commitTransferringJob(jobID, attemptID, [&](TransferJob& job) {
        applyProgress(job, durableBytes, version);
        applyCompletion(job, destination, detail);
    });
}

void TransferQueue::applyProgress(TransferJob& job, std::uint64_t durableBytes,
                                  const RemoteFileVersion& version) {
    // The first report fixes the remote version. A later report with another version throws,
    // because bytes of two versions must not end up in one file; restart() clears the version.
    if (job.remoteVersion && *job.remoteVersion != version) {
        throw TransferQueueError(ErrorCase::sourceChanged);
    }
    if (durableBytes > version.byteCount) {
        throw TransferQueueError(ErrorCase::invalidProgress);
    }
    // Only real headway clears the failure count. Going from 100 to 150 bytes resets it, while a
    // report of 100 again keeps it, so a job that gets nowhere keeps its longer retry delays.
    if (durableBytes > job.durableByteCount) {
        job.consecutiveFailureCount = 0;
    }
    job.remoteVersion = version;
    job.durableByteCount = durableBytes;
}

void TransferQueue::applyCompletion(TransferJob& job, const URL& destination,
                                    const std::optional<std::string>& detail) {
    // A job completes only with a known version and all of its bytes. An empty file passes with 0
    // of 0 bytes, but only after progress has recorded its version.
    if (!job.remoteVersion || job.durableByteCount != job.remoteVersion->byteCount ||
        !destination.isFileURL()) {
        throw TransferQueueError(ErrorCase::incompleteTransfer);
    }
    job.state = TransferState::completed(destination);
    job.statusDetail = detail;
}

// Carries out a cancellation after its attempt has stopped. The job's present state decides the
// result, not the call that made the request: if remove() follows pause() on the same attempt, the
// request from pause() removes the job.
bool TransferQueue::finishCancellation(const CancellationRequest& request) {
    std::unique_lock lock(commitMutex_);
    auto index = indexOfJob(request.jobID);
    if (!index) {
        finish(lock);
        return false;
    }
    const TransferState& state = head_.snapshot.jobs[*index].state;
    // The comparison includes the attempt ID, so a request left over from an earlier attempt
    // matches neither branch and returns false.
    if (state == TransferState::pausing(request.attemptID)) {
        TransferJob job = head_.snapshot.jobs[*index];
        job.state = TransferState::paused();
        commitJob(*index, std::move(job));
    } else if (state == TransferState::removing(request.attemptID)) {
        commitRemoval(*index);
    } else {
        finish(lock);
        return false;
    }
    finish(lock);
    return true;
}

void TransferQueue::markRemovalInterrupted(const CancellationRequest& request,
                                           const std::optional<std::string>& detail) {
    std::unique_lock lock(commitMutex_);
    auto index = indexOfJob(request.jobID);
    // Any active state of this very attempt will do; a job that is gone or has moved on to another
    // attempt is left alone.
    if (!index || head_.snapshot.jobs[*index].state.activeAttemptID() != request.attemptID) {
        finish(lock);
        return;
    }
    TransferJob job = head_.snapshot.jobs[*index];
    job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    job.statusDetail = detail;
    commitJob(*index, std::move(job));
    finish(lock);
}

void TransferQueue::updateRemovalDetail(const UUID& jobID, const std::optional<std::string>& detail) {
    std::unique_lock lock(commitMutex_);
    auto index = indexOfJob(jobID);
    // An unchanged text is skipped, so repeating the same message causes no commit.
    if (!index || !head_.snapshot.jobs[*index].state.isInterruptedRemoval() ||
        head_.snapshot.jobs[*index].statusDetail == detail) {
        finish(lock);
        return;
    }
    TransferJob job = head_.snapshot.jobs[*index];
    job.statusDetail = detail;
    commitJob(*index, std::move(job));
    finish(lock);
}

// Brings retries with the given reasons forward. Returns the connections of jobs that were queued
// at once; jobs whose wait was merely shortened are not reported.
std::unordered_set<UUID> TransferQueue::expediteRetries(Date now, const std::set<RetryReason>& reasons) {
    std::unique_lock lock(commitMutex_);
    JobChanges changed;
    std::unordered_set<UUID> requeued;
    for (std::size_t index = 0; index < head_.snapshot.jobs.size(); ++index) {
        const TransferJob& job = head_.snapshot.jobs[index];
        const TransferState::Retry* retry = job.state.retry();
        if (retry == nullptr || !reasons.contains(retry->reason)) {
            continue;
        }
        const Date expedited = now.addingSeconds(RetryPolicy::expediteDelay(job.consecutiveFailureCount));
        // A retry is only ever moved earlier. With an expedite delay of 5 seconds at time 100, a
        // retry due at 160 moves to 105, while one due at 103 stays.
        if (!(expedited < retry->at)) {
            continue;
        }
        TransferJob sooner = job;
        if (expedited <= now) {
            sooner.state = TransferState::queued();
            requeued.insert(job.connectionInstanceID);
        } else {
            sooner.state = TransferState::waitingToRetry(expedited, retry->reason);
        }
        changed.emplace_back(index, std::move(sooner));
    }
    if (!changed.empty()) {
        commitJobs(std::move(changed));
    }
    finish(lock);
    return requeued;
}

void TransferQueue::releaseRetry(const UUID& jobID, Date scheduledAt) {
    std::unique_lock lock(commitMutex_);
    auto index = indexOfJob(jobID);
    if (!index) {
        finish(lock);
        return;
    }
    const TransferState::Retry* retry = head_.snapshot.jobs[*index].state.retry();
    // The time must equal the one the caller was waiting for. If the job failed again or was
    // expedited since, its retry has another time, and this outdated call must not cut that wait
    // short.
    if (retry == nullptr || retry->at != scheduledAt) {
        finish(lock);
        return;
    }
    TransferJob job = head_.snapshot.jobs[*index];
    job.state = TransferState::queued();
    commitJob(*index, std::move(job));
    finish(lock);
}

// --- User operations ---

std::optional<CancellationRequest> TransferQueue::pause(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    TransferJob job = head_.snapshot.jobs[index];
    switch (job.state.stateCase()) {
    case StateCase::transferring:
    // Pausing again returns a request with the same attempt ID, so repeated calls are harmless to
    // the caller's bookkeeping.
    case StateCase::pausing: {
        const CancellationRequest request{jobID, *job.state.activeAttemptID()};
        job.state = TransferState::pausing(request.attemptID);
        commitJob(index, std::move(job));
        finish(lock);
        return request;
    }
    case StateCase::queued:
    case StateCase::waitingToRetry:
        break;
    case StateCase::needsAttention:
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
    commitJob(index, std::move(job));
    finish(lock);
    return std::nullopt;
}

void TransferQueue::resume(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    const TransferState& state = head_.snapshot.jobs[index].state;
    switch (state.stateCase()) {
    // Resuming drops the rest of the wait but keeps the failure count, so another failure without
    // headway continues with the next longer count.
    case StateCase::waitingToRetry:
    case StateCase::paused:
        break;
    case StateCase::needsAttention:
        if (state.isInterruptedRemoval()) {
            throw TransferQueueError(ErrorCase::cancellationInProgress);
        }
        break;
    // The old attempt may still be running. Queueing the job now could start a second one beside
    // it, so the caller has to wait for finishCancellation().
    case StateCase::pausing:
    case StateCase::removing:
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    case StateCase::queued:
    case StateCase::transferring:
    case StateCase::completed:
        finish(lock);
        return;
    }
    TransferJob job = head_.snapshot.jobs[index];
    job.state = TransferState::queued();
    commitJob(index, std::move(job));
    finish(lock);
}

std::optional<CancellationRequest> TransferQueue::remove(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    // With an attempt active, the job is only marked and keeps its place until the attempt has
    // stopped. This also turns a pausing job into a removing one under the same attempt ID.
    if (auto attemptID = head_.snapshot.jobs[index].state.activeAttemptID()) {
        TransferJob job = head_.snapshot.jobs[index];
        job.state = TransferState::removing(*attemptID);
        commitJob(index, std::move(job));
        finish(lock);
        return CancellationRequest{jobID, *attemptID};
    }
    commitRemoval(index);
    finish(lock);
    return std::nullopt;
}

void TransferQueue::move(const UUID& jobID, const std::optional<UUID>& before) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    // Moving a job before itself changes nothing. It must be caught here, because the job is taken
    // out below and would not be found as its own target.
    if (before == jobID) {
        finish(lock);
        return;
    }
    const UUID instanceID = head_.snapshot.jobs[index].connectionInstanceID;
    if (before) {
        const std::size_t target = requireJob(*before);
        if (head_.snapshot.jobs[target].connectionInstanceID != instanceID) {
            throw TransferQueueError(ErrorCase::differentInstances);
        }
    }
    std::vector<TransferJob> jobs = head_.snapshot.jobs;
    TransferJob moving = std::move(jobs[index]);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(index));
    std::size_t insertion = jobs.size();
    if (before) {
        // The target is searched for after the erase, which may have shifted it. Moving A before C
        // in A, B, C leaves B, C, finds C at 1 and gives B, A, C.
        for (std::size_t position = 0; position < jobs.size(); ++position) {
            if (jobs[position].id == *before) {
                insertion = position;
                break;
            }
        }
    } else {
        // Without a target the job goes behind the last other job of its own instance, not to the
        // end of the queue: A1, B1, A2, B2 becomes B1, A2, A1, B2. If it is the instance's only
        // job, it goes to the end.
        for (std::size_t position = jobs.size(); position > 0; --position) {
            if (jobs[position - 1].connectionInstanceID == instanceID) {
                insertion = position;
                break;
            }
        }
    }
    jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(insertion), std::move(moving));
    commitOrder(std::move(jobs));
    finish(lock);
}

void TransferQueue::relocate(const UUID& jobID, const DownloadDestination& destination) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    // A running attempt was started with the old destination, so the job must be paused or
    // otherwise inactive before it can change.
    if (head_.snapshot.jobs[index].state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    TransferJob job = head_.snapshot.jobs[index];
    job.destination = destination;
    commitJob(index, std::move(job));
    finish(lock);
}

// Makes an unfinished job start from its first byte. A completed job is left as it is, and one
// with an active attempt is refused.
void TransferQueue::restart(const UUID& jobID) {
    std::unique_lock lock(commitMutex_);
    const std::size_t index = requireJob(jobID);
    const TransferState& state = head_.snapshot.jobs[index].state;
    if (state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    if (state.is(StateCase::completed)) {
        finish(lock);
        return;
    }
    TransferJob job = head_.snapshot.jobs[index];
    job.durableByteCount = 0;
    // With the version cleared, applyProgress() accepts whatever version the remote file has now;
    // keeping it would make a changed file fail again.
    job.remoteVersion.reset();
    job.consecutiveFailureCount = 0;
    job.statusDetail.reset();
    // An absent epoch counts as 0, so the first restart sets it to 1. Each further restart raises
    // it, which tells apart the job's state before and after.
    job.restartEpoch = saturatingIncrement(job.restartEpoch.value_or(0));
    job.state = TransferState::queued();
    commitJob(index, std::move(job));
    finish(lock);
}

} // namespace quillmere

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

constexpr std::uint64_t saturatingIncrement(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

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
    for (ConnectionInstance& instance : candidate.instances) {
        instance.maximumConcurrentTransfers = ConcurrencyLimit::clamped(instance.maximumConcurrentTransfers);
    }
    candidate.validate();
    // No attempt survives the process that ran it.
    for (TransferJob& job : candidate.jobs) {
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
    if (candidate.instances != loaded.instances || candidate.jobs != loaded.jobs) {
        store_->save(candidate);
    }
    state_ = std::move(candidate);
    rebuildIndex();
}

TransferQueueSnapshot TransferQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<TransferJob> TransferQueue::job(const UUID& jobID) const {
    std::lock_guard lock(mutex_);
    if (auto index = indexOfJob(jobID)) {
        return state_.jobs[*index];
    }
    return std::nullopt;
}

std::optional<ConnectionInstance> TransferQueue::instance(const UUID& instanceID) const {
    std::lock_guard lock(mutex_);
    for (const ConnectionInstance& instance : state_.instances) {
        if (instance.id == instanceID) {
            return instance;
        }
    }
    return std::nullopt;
}

std::vector<TransferJob> TransferQueue::jobsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<TransferJob> jobs;
    for (const TransferJob& job : state_.jobs) {
        if (wanted(job)) {
            jobs.push_back(job);
        }
    }
    return jobs;
}

std::vector<UUID> TransferQueue::jobIDsWhere(const JobFilter& wanted) const {
    std::lock_guard lock(mutex_);
    std::vector<UUID> ids;
    for (const TransferJob& job : state_.jobs) {
        if (wanted(job)) {
            ids.push_back(job.id);
        }
    }
    return ids;
}

void TransferQueue::compactStore() {
    std::lock_guard lock(mutex_);
    store_->compact(state_);
}

// --- Adding jobs ---

std::vector<EnqueueOutcome> TransferQueue::enqueue(const std::vector<TransferJob>& requests) {
    requireNewRequests(requests);
    std::lock_guard lock(mutex_);
    std::unordered_map<UUID, const ConnectionProfile*> profiles;
    for (const ConnectionInstance& instance : state_.instances) {
        profiles.emplace(instance.id, &instance.profile);
    }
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
    for (const TransferJob& job : state_.jobs) {
        if (canMatch(job)) {
            candidates[matchKey(job)].push_back(&job);
        }
    }
    added.reserve(requests.size());
    std::vector<EnqueueOutcome> outcomes;
    outcomes.reserve(requests.size());
    for (const TransferJob& request : requests) {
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
    if (!added.empty()) {
        commitJobs({}, std::move(added));
    }
    return outcomes;
}

void TransferQueue::appendJobs(const std::vector<TransferJob>& jobs) {
    requireNewRequests(jobs);
    std::lock_guard lock(mutex_);
    commitJobs({}, jobs);
}

// --- Attempts ---

std::vector<TransferAttempt> TransferQueue::claimAttempts(Date now,
                                                          const std::unordered_set<UUID>& skippingInstances,
                                                          const std::unordered_set<UUID>& skippingJobs) {
    std::lock_guard lock(mutex_);
    // Free slots per instance: its limit less its active jobs.
    std::unordered_map<UUID, std::int64_t> free;
    for (const ConnectionInstance& instance : state_.instances) {
        free.emplace(instance.id, instance.maximumConcurrentTransfers);
    }
    for (const TransferJob& job : state_.jobs) {
        if (job.state.hasActiveAttempt()) {
            if (const auto slots = free.find(job.connectionInstanceID); slots != free.end()) {
                --slots->second;
            }
        }
    }
    std::int64_t openInstances = 0;
    for (const auto& [instance, slots] : free) {
        openInstances += slots > 0 ? 1 : 0;
    }

    JobChanges claimed;
    std::vector<TransferAttempt> attempts;
    for (std::size_t index = 0; index < state_.jobs.size() && openInstances > 0; ++index) {
        const TransferJob& job = state_.jobs[index];
        const TransferState::Retry* retry = job.state.retry();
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
        attempts.push_back(TransferAttempt{attemptID, transferring});
        claimed.emplace_back(index, std::move(transferring));
        if (--slots->second == 0) {
            --openInstances;
        }
    }
    if (!attempts.empty()) {
        commitJobs(std::move(claimed));
    }
    return attempts;
}

template <typename Change>
bool TransferQueue::commitTransferringJob(const UUID& jobID, const UUID& attemptID, Change change) {
    std::lock_guard lock(mutex_);
    const auto index = indexOfTransferringJob(jobID, attemptID);
    if (!index) {
        return false;
    }
    TransferJob job = state_.jobs[*index];
    change(job);
    commitJob(*index, std::move(job));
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
    if (job.remoteVersion && *job.remoteVersion != version) {
        throw TransferQueueError(ErrorCase::sourceChanged);
    }
    if (durableBytes > version.byteCount) {
        throw TransferQueueError(ErrorCase::invalidProgress);
    }
    if (durableBytes > job.durableByteCount) {
        job.consecutiveFailureCount = 0;
    }
    job.remoteVersion = version;
    job.durableByteCount = durableBytes;
}

void TransferQueue::applyCompletion(TransferJob& job, const URL& destination,
                                    const std::optional<std::string>& detail) {
    if (!job.remoteVersion || job.durableByteCount != job.remoteVersion->byteCount ||
        !destination.isFileURL()) {
        throw TransferQueueError(ErrorCase::incompleteTransfer);
    }
    job.state = TransferState::completed(destination);
    job.statusDetail = detail;
}

bool TransferQueue::finishCancellation(const CancellationRequest& request) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(request.jobID);
    if (!index) {
        return false;
    }
    const TransferState& state = state_.jobs[*index].state;
    if (state == TransferState::pausing(request.attemptID)) {
        TransferJob job = state_.jobs[*index];
        job.state = TransferState::paused();
        commitJob(*index, std::move(job));
    } else if (state == TransferState::removing(request.attemptID)) {
        commitRemoval(*index);
    } else {
        return false;
    }
    return true;
}

void TransferQueue::markRemovalInterrupted(const CancellationRequest& request,
                                           const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(request.jobID);
    if (!index || state_.jobs[*index].state.activeAttemptID() != request.attemptID) {
        return;
    }
    TransferJob job = state_.jobs[*index];
    job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    job.statusDetail = detail;
    commitJob(*index, std::move(job));
}

void TransferQueue::updateRemovalDetail(const UUID& jobID, const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(jobID);
    if (!index || !state_.jobs[*index].state.isInterruptedRemoval() ||
        state_.jobs[*index].statusDetail == detail) {
        return;
    }
    TransferJob job = state_.jobs[*index];
    job.statusDetail = detail;
    commitJob(*index, std::move(job));
}

std::unordered_set<UUID> TransferQueue::expediteRetries(Date now, const std::set<RetryReason>& reasons) {
    std::lock_guard lock(mutex_);
    JobChanges changed;
    std::unordered_set<UUID> requeued;
    for (std::size_t index = 0; index < state_.jobs.size(); ++index) {
        const TransferJob& job = state_.jobs[index];
        const TransferState::Retry* retry = job.state.retry();
        if (retry == nullptr || !reasons.contains(retry->reason)) {
            continue;
        }
        const Date expedited = now.addingSeconds(RetryPolicy::expediteDelay(job.consecutiveFailureCount));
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
    return requeued;
}

void TransferQueue::releaseRetry(const UUID& jobID, Date scheduledAt) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(jobID);
    if (!index) {
        return;
    }
    const TransferState::Retry* retry = state_.jobs[*index].state.retry();
    if (retry == nullptr || retry->at != scheduledAt) {
        return;
    }
    TransferJob job = state_.jobs[*index];
    job.state = TransferState::queued();
    commitJob(*index, std::move(job));
}

// --- User operations ---

std::optional<CancellationRequest> TransferQueue::pause(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    TransferJob job = state_.jobs[index];
    switch (job.state.stateCase()) {
    case StateCase::transferring:
    case StateCase::pausing: {
        const CancellationRequest request{jobID, *job.state.activeAttemptID()};
        job.state = TransferState::pausing(request.attemptID);
        commitJob(index, std::move(job));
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
        return std::nullopt;
    }
    job.state = TransferState::paused();
    commitJob(index, std::move(job));
    return std::nullopt;
}

void TransferQueue::resume(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    const TransferState& state = state_.jobs[index].state;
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
        return;
    }
    TransferJob job = state_.jobs[index];
    job.state = TransferState::queued();
    commitJob(index, std::move(job));
}

std::optional<CancellationRequest> TransferQueue::remove(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    if (auto attemptID = state_.jobs[index].state.activeAttemptID()) {
        TransferJob job = state_.jobs[index];
        job.state = TransferState::removing(*attemptID);
        commitJob(index, std::move(job));
        return CancellationRequest{jobID, *attemptID};
    }
    commitRemoval(index);
    return std::nullopt;
}

void TransferQueue::move(const UUID& jobID, const std::optional<UUID>& before) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    if (before == jobID) {
        return;
    }
    const UUID instanceID = state_.jobs[index].connectionInstanceID;
    if (before) {
        const std::size_t target = requireJob(*before);
        if (state_.jobs[target].connectionInstanceID != instanceID) {
            throw TransferQueueError(ErrorCase::differentInstances);
        }
    }
    std::vector<TransferJob> jobs = state_.jobs;
    TransferJob moving = std::move(jobs[index]);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(index));
    std::size_t insertion = jobs.size();
    if (before) {
        for (std::size_t position = 0; position < jobs.size(); ++position) {
            if (jobs[position].id == *before) {
                insertion = position;
                break;
            }
        }
    } else {
        for (std::size_t position = jobs.size(); position > 0; --position) {
            if (jobs[position - 1].connectionInstanceID == instanceID) {
                insertion = position;
                break;
            }
        }
    }
    jobs.insert(jobs.begin() + static_cast<std::ptrdiff_t>(insertion), std::move(moving));
    commitOrder(std::move(jobs));
}

void TransferQueue::relocate(const UUID& jobID, const DownloadDestination& destination) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    if (state_.jobs[index].state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    TransferJob job = state_.jobs[index];
    job.destination = destination;
    commitJob(index, std::move(job));
}

void TransferQueue::restart(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    const TransferState& state = state_.jobs[index].state;
    if (state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    if (state.is(StateCase::completed)) {
        return;
    }
    TransferJob job = state_.jobs[index];
    job.durableByteCount = 0;
    job.remoteVersion.reset();
    job.consecutiveFailureCount = 0;
    job.statusDetail.reset();
    job.restartEpoch = saturatingIncrement(job.restartEpoch.value_or(0));
    job.state = TransferState::queued();
    commitJob(index, std::move(job));
}

} // namespace quillmere

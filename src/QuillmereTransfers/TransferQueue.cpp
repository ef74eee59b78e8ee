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

// What a request and a job must share, besides their connection, to count as the same download.
struct MatchKey {
    std::string remotePath;
    RemoteEntryKind kind;
    std::string preferredFileName;
    std::string directoryPath;

    explicit MatchKey(const TransferJob& job)
        : remotePath(job.remotePath), kind(job.kind.value_or(RemoteEntryKind::file)),
          preferredFileName(job.destination.preferredFileName),
          directoryPath(job.destination.directory.standardized().path()) {}

    friend bool operator==(const MatchKey&, const MatchKey&) = default;
};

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
}

void TransferQueue::observeInstances(InstancesObserver observer) {
    std::lock_guard lock(mutex_);
    instancesObserver_ = observer ? std::make_shared<const InstancesObserver>(std::move(observer)) : nullptr;
}

TransferQueue::InstancesNotice TransferQueue::commitInstances(TransferQueueSnapshot candidate) {
    InstancesNotice notice{instancesObserver_, state_.instances, candidate.instances};
    commit(std::move(candidate));
    return notice;
}

void TransferQueue::InstancesNotice::send() const {
    if (observer && before != after) {
        (*observer)(before, after);
    }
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

void TransferQueue::commit(TransferQueueSnapshot candidate) {
    candidate.validate();
    store_->save(candidate);
    state_ = std::move(candidate);
}

std::optional<std::size_t> TransferQueue::indexOfJob(const UUID& jobID) const {
    for (std::size_t index = 0; index < state_.jobs.size(); ++index) {
        if (state_.jobs[index].id == jobID) {
            return index;
        }
    }
    return std::nullopt;
}

std::size_t TransferQueue::requireJob(const UUID& jobID) const {
    auto index = indexOfJob(jobID);
    if (!index) {
        throw TransferQueueError(ErrorCase::jobNotFound);
    }
    return *index;
}

std::optional<std::size_t> TransferQueue::indexOfTransferringJob(const UUID& jobID,
                                                                 const UUID& attemptID) const {
    const auto index = indexOfJob(jobID);
    if (!index || state_.jobs[*index].state != TransferState::transferring(attemptID)) {
        return std::nullopt;
    }
    return index;
}

// --- Connection instances ---

void TransferQueue::addInstance(const ConnectionInstance& instance) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        for (const ConnectionInstance& existing : state_.instances) {
            if (existing.id == instance.id) {
                throw TransferQueueError(ErrorCase::duplicateID);
            }
        }
        TransferQueueSnapshot candidate = state_;
        candidate.instances.push_back(instance);
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::removeInstance(const UUID& instanceID) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        TransferQueueSnapshot candidate = state_;
        auto found =
            std::find_if(candidate.instances.begin(), candidate.instances.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        if (found == candidate.instances.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        for (const TransferJob& job : candidate.jobs) {
            if (job.connectionInstanceID == instanceID) {
                throw TransferQueueError(ErrorCase::instanceInUse);
            }
        }
        candidate.instances.erase(found);
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::setConcurrencyLimit(std::int64_t limit, const UUID& instanceID) {
    if (!ConnectionProfile::concurrencyLimitRange.contains(limit)) {
        throw TransferQueueError(ErrorCase::invalidConcurrencyLimit);
    }
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        TransferQueueSnapshot candidate = state_;
        const auto found =
            std::find_if(candidate.instances.begin(), candidate.instances.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        if (found == candidate.instances.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        found->maximumConcurrentTransfers = limit;
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::updateProfile(const ConnectionProfile& profile) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        TransferQueueSnapshot candidate = state_;
        for (ConnectionInstance& instance : candidate.instances) {
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                instance.profile = profile;
            }
        }
        if (candidate.instances == state_.instances) {
            return;
        }
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::approveCertificate(const TLSCertificate& certificate, const ConnectionProfile& profile,
                                       Date approvedAt) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        TransferQueueSnapshot candidate = state_;
        bool found = false;
        for (ConnectionInstance& instance : candidate.instances) {
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                instance.profile.approveCertificate(certificate.der(), approvedAt);
                found = true;
            }
        }
        if (!found) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        if (candidate.instances == state_.instances) {
            return;
        }
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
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

    TransferQueueSnapshot candidate = state_;
    std::vector<MatchKey> keys;
    keys.reserve(candidate.jobs.size() + requests.size());
    for (const TransferJob& job : candidate.jobs) {
        keys.emplace_back(job);
    }
    std::vector<EnqueueOutcome> outcomes;
    outcomes.reserve(requests.size());
    bool added = false;
    for (const TransferJob& request : requests) {
        const MatchKey key(request);
        std::optional<std::size_t> match;
        for (std::size_t index = 0; index < candidate.jobs.size() && !match; ++index) {
            const TransferJob& existing = candidate.jobs[index];
            if (canMatch(existing) && keys[index] == key &&
                sameServer(existing.connectionInstanceID, request.connectionInstanceID)) {
                match = index;
            }
        }
        if (match) {
            outcomes.push_back(EnqueueOutcome::matched(candidate.jobs[*match]));
        } else {
            candidate.jobs.push_back(request);
            keys.push_back(key);
            outcomes.push_back(EnqueueOutcome::added(request));
            added = true;
        }
    }
    if (added) {
        commit(std::move(candidate));
    }
    return outcomes;
}

void TransferQueue::appendJobs(const std::vector<TransferJob>& jobs) {
    requireNewRequests(jobs);
    std::lock_guard lock(mutex_);
    TransferQueueSnapshot candidate = state_;
    candidate.jobs.insert(candidate.jobs.end(), jobs.begin(), jobs.end());
    commit(std::move(candidate));
}

// --- Attempts ---

std::vector<TransferAttempt> TransferQueue::claimAttempts(Date now,
                                                          const std::unordered_set<UUID>& skippingInstances,
                                                          const std::unordered_set<UUID>& skippingJobs) {
    std::lock_guard lock(mutex_);
    std::unordered_map<UUID, std::int64_t> active;
    for (const TransferJob& job : state_.jobs) {
        if (job.state.hasActiveAttempt()) {
            ++active[job.connectionInstanceID];
        }
    }
    std::unordered_map<UUID, std::int64_t> limits;
    for (const ConnectionInstance& instance : state_.instances) {
        limits.emplace(instance.id, instance.maximumConcurrentTransfers);
    }

    TransferQueueSnapshot candidate = state_;
    std::vector<TransferAttempt> attempts;
    for (TransferJob& job : candidate.jobs) {
        if (skippingInstances.contains(job.connectionInstanceID) || skippingJobs.contains(job.id)) {
            continue;
        }
        const TransferState::Retry* retry = job.state.retry();
        const bool due = job.state.is(StateCase::queued) || (retry != nullptr && retry->at <= now);
        if (!due) {
            continue;
        }
        auto limit = limits.find(job.connectionInstanceID);
        if (limit == limits.end() || active[job.connectionInstanceID] >= limit->second) {
            continue;
        }
        const UUID attemptID = UUID::random();
        job.state = TransferState::transferring(attemptID);
        ++active[job.connectionInstanceID];
        attempts.push_back(TransferAttempt{attemptID, job});
    }
    if (!attempts.empty()) {
        commit(std::move(candidate));
    }
    return attempts;
}

bool TransferQueue::recordProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                                   const RemoteFileVersion& version) {
    std::lock_guard lock(mutex_);
    const auto index = indexOfTransferringJob(jobID, attemptID);
    if (!index) {
        return false;
    }
    TransferQueueSnapshot candidate = state_;
    TransferJob& job = candidate.jobs[*index];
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
    commit(std::move(candidate));
    return true;
}

bool TransferQueue::recordFailure(const UUID& jobID, const UUID& attemptID, const TransferFailure& failure,
                                  Date now, const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    const auto index = indexOfTransferringJob(jobID, attemptID);
    if (!index) {
        return false;
    }
    TransferQueueSnapshot candidate = state_;
    TransferJob& job = candidate.jobs[*index];
    job.statusDetail = detail;
    if (auto reason = failure.retryReason()) {
        job.consecutiveFailureCount = saturatingIncrement(job.consecutiveFailureCount);
        job.state = TransferState::waitingToRetry(
            now.addingSeconds(RetryPolicy::retryDelay(job.consecutiveFailureCount)), *reason);
    } else {
        job.state = TransferState::needsAttention(*failure.issue());
    }
    commit(std::move(candidate));
    return true;
}

bool TransferQueue::complete(const UUID& jobID, const UUID& attemptID, const URL& destination,
                             const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    const auto index = indexOfTransferringJob(jobID, attemptID);
    if (!index) {
        return false;
    }
    TransferQueueSnapshot candidate = state_;
    TransferJob& job = candidate.jobs[*index];
    if (!job.remoteVersion || job.durableByteCount != job.remoteVersion->byteCount ||
        !destination.isFileURL()) {
        throw TransferQueueError(ErrorCase::incompleteTransfer);
    }
    job.state = TransferState::completed(destination);
    job.statusDetail = detail;
    commit(std::move(candidate));
    return true;
}

bool TransferQueue::finishCancellation(const CancellationRequest& request) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(request.jobID);
    if (!index) {
        return false;
    }
    const TransferState& state = state_.jobs[*index].state;
    TransferQueueSnapshot candidate = state_;
    if (state == TransferState::pausing(request.attemptID)) {
        candidate.jobs[*index].state = TransferState::paused();
    } else if (state == TransferState::removing(request.attemptID)) {
        candidate.jobs.erase(candidate.jobs.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
        return false;
    }
    commit(std::move(candidate));
    return true;
}

void TransferQueue::markRemovalInterrupted(const CancellationRequest& request,
                                           const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(request.jobID);
    if (!index || state_.jobs[*index].state.activeAttemptID() != request.attemptID) {
        return;
    }
    TransferQueueSnapshot candidate = state_;
    TransferJob& job = candidate.jobs[*index];
    job.state = TransferState::needsAttention(TransferIssue::interruptedRemoval);
    job.statusDetail = detail;
    commit(std::move(candidate));
}

void TransferQueue::updateRemovalDetail(const UUID& jobID, const std::optional<std::string>& detail) {
    std::lock_guard lock(mutex_);
    auto index = indexOfJob(jobID);
    if (!index || !state_.jobs[*index].state.isInterruptedRemoval() ||
        state_.jobs[*index].statusDetail == detail) {
        return;
    }
    TransferQueueSnapshot candidate = state_;
    candidate.jobs[*index].statusDetail = detail;
    commit(std::move(candidate));
}

std::unordered_set<UUID> TransferQueue::expediteRetries(Date now, const std::set<RetryReason>& reasons) {
    std::lock_guard lock(mutex_);
    TransferQueueSnapshot candidate = state_;
    std::unordered_set<UUID> requeued;
    bool changed = false;
    for (TransferJob& job : candidate.jobs) {
        const TransferState::Retry* retry = job.state.retry();
        if (retry == nullptr || !reasons.contains(retry->reason)) {
            continue;
        }
        const Date expedited = now.addingSeconds(RetryPolicy::expediteDelay(job.consecutiveFailureCount));
        if (!(expedited < retry->at)) {
            continue;
        }
        if (expedited <= now) {
            job.state = TransferState::queued();
            requeued.insert(job.connectionInstanceID);
        } else {
            job.state = TransferState::waitingToRetry(expedited, retry->reason);
        }
        changed = true;
    }
    if (changed) {
        commit(std::move(candidate));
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
    TransferQueueSnapshot candidate = state_;
    candidate.jobs[*index].state = TransferState::queued();
    commit(std::move(candidate));
}

// --- User operations ---

std::optional<CancellationRequest> TransferQueue::pause(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    const TransferState& state = state_.jobs[index].state;
    TransferQueueSnapshot candidate = state_;
    switch (state.stateCase()) {
    case StateCase::transferring:
    case StateCase::pausing: {
        const CancellationRequest request{jobID, *state.activeAttemptID()};
        candidate.jobs[index].state = TransferState::pausing(request.attemptID);
        commit(std::move(candidate));
        return request;
    }
    case StateCase::queued:
    case StateCase::waitingToRetry:
        break;
    case StateCase::needsAttention:
        if (state.isInterruptedRemoval()) {
            throw TransferQueueError(ErrorCase::cancellationInProgress);
        }
        break;
    case StateCase::removing:
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    case StateCase::paused:
    case StateCase::completed:
        return std::nullopt;
    }
    candidate.jobs[index].state = TransferState::paused();
    commit(std::move(candidate));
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
    TransferQueueSnapshot candidate = state_;
    candidate.jobs[index].state = TransferState::queued();
    commit(std::move(candidate));
}

std::optional<CancellationRequest> TransferQueue::remove(const UUID& jobID) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    TransferQueueSnapshot candidate = state_;
    if (auto attemptID = state_.jobs[index].state.activeAttemptID()) {
        candidate.jobs[index].state = TransferState::removing(*attemptID);
        commit(std::move(candidate));
        return CancellationRequest{jobID, *attemptID};
    }
    candidate.jobs.erase(candidate.jobs.begin() + static_cast<std::ptrdiff_t>(index));
    commit(std::move(candidate));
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
    TransferQueueSnapshot candidate = state_;
    TransferJob moving = std::move(candidate.jobs[index]);
    candidate.jobs.erase(candidate.jobs.begin() + static_cast<std::ptrdiff_t>(index));
    std::size_t insertion = candidate.jobs.size();
    if (before) {
        for (std::size_t position = 0; position < candidate.jobs.size(); ++position) {
            if (candidate.jobs[position].id == *before) {
                insertion = position;
                break;
            }
        }
    } else {
        for (std::size_t position = candidate.jobs.size(); position > 0; --position) {
            if (candidate.jobs[position - 1].connectionInstanceID == instanceID) {
                insertion = position;
                break;
            }
        }
    }
    candidate.jobs.insert(candidate.jobs.begin() + static_cast<std::ptrdiff_t>(insertion), std::move(moving));
    commit(std::move(candidate));
}

void TransferQueue::relocate(const UUID& jobID, const DownloadDestination& destination) {
    std::lock_guard lock(mutex_);
    const std::size_t index = requireJob(jobID);
    if (state_.jobs[index].state.hasActiveAttempt()) {
        throw TransferQueueError(ErrorCase::cancellationInProgress);
    }
    TransferQueueSnapshot candidate = state_;
    candidate.jobs[index].destination = destination;
    commit(std::move(candidate));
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
    TransferQueueSnapshot candidate = state_;
    TransferJob& job = candidate.jobs[index];
    job.durableByteCount = 0;
    job.remoteVersion.reset();
    job.consecutiveFailureCount = 0;
    job.statusDetail.reset();
    job.restartEpoch = saturatingIncrement(job.restartEpoch.value_or(0));
    job.state = TransferState::queued();
    commit(std::move(candidate));
}

} // namespace quillmere

#include "QuillmereTransfers/TransferQueue.h"
#include "QuillmereTransfers/TransferQueueError.h"

#include <algorithm>

namespace quillmere {

// Every commit validates the jobs or instances it touches against the rest of the queue, which is valid
// already: together that is the whole snapshot's validation, in its order, at the cost of the change.

void TransferQueue::commitJobs(JobChanges changed, std::vector<TransferJob> added) {
    std::unordered_set<UUID> addedIDs;
    for (const TransferJob& job : added) {
        if (jobIndex_.contains(job.id) || !addedIDs.insert(job.id).second) {
            throw TransferQueueError(TransferQueueError::Case::duplicateID);
        }
    }
    std::sort(changed.begin(), changed.end(),
              [](const auto& first, const auto& second) { return first.first < second.first; });
    for (const auto& [index, job] : changed) {
        state_.validateJob(job);
    }
    for (const TransferJob& job : added) {
        state_.validateJob(job);
    }

    TransferQueueChange change;
    for (auto& [index, job] : changed) {
        // A job written again unchanged costs the store nothing.
        if (state_.jobs[index] != job) {
            change.jobs.push_back(index);
        }
        std::swap(state_.jobs[index], job); // `changed` keeps the old value for a rollback
    }
    const std::size_t firstAdded = state_.jobs.size();
    for (TransferJob& job : added) {
        change.jobs.push_back(state_.jobs.size());
        state_.jobs.push_back(std::move(job));
    }
    try {
        store_->saveChange(state_, change);
    } catch (...) {
        state_.jobs.erase(state_.jobs.begin() + static_cast<std::ptrdiff_t>(firstAdded), state_.jobs.end());
        for (auto& [index, job] : changed) {
            std::swap(state_.jobs[index], job);
        }
        throw;
    }
    for (std::size_t index = firstAdded; index < state_.jobs.size(); ++index) {
        jobIndex_[state_.jobs[index].id] = index;
    }
}

void TransferQueue::commitJob(std::size_t index, TransferJob job) {
    JobChanges changed;
    changed.emplace_back(index, std::move(job));
    commitJobs(std::move(changed));
}

void TransferQueue::commitRemoval(std::size_t index) {
    TransferJob removed = std::move(state_.jobs[index]);
    state_.jobs.erase(state_.jobs.begin() + static_cast<std::ptrdiff_t>(index));
    TransferQueueChange change;
    change.removedJobs.push_back(removed.id);
    try {
        store_->saveChange(state_, change);
    } catch (...) {
        state_.jobs.insert(state_.jobs.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
        throw;
    }
    rebuildIndex();
}

void TransferQueue::commitOrder(std::vector<TransferJob> jobs) {
    std::swap(state_.jobs, jobs);
    TransferQueueChange change;
    change.reordered = true;
    try {
        store_->saveChange(state_, change);
    } catch (...) {
        std::swap(state_.jobs, jobs);
        throw;
    }
    rebuildIndex();
}

TransferQueue::InstancesNotice TransferQueue::commitInstances(std::vector<ConnectionInstance> instances) {
    InstancesNotice notice{instancesObserver_, state_.instances, instances};
    std::swap(state_.instances, instances);
    TransferQueueChange change;
    change.instances = true;
    try {
        state_.validateInstances();
        store_->saveChange(state_, change);
    } catch (...) {
        std::swap(state_.instances, instances);
        throw;
    }
    return notice;
}

void TransferQueue::rebuildIndex() {
    jobIndex_.clear();
    jobIndex_.reserve(state_.jobs.size());
    for (std::size_t index = 0; index < state_.jobs.size(); ++index) {
        jobIndex_[state_.jobs[index].id] = index;
    }
}

std::optional<std::size_t> TransferQueue::indexOfJob(const UUID& jobID) const {
    const auto entry = jobIndex_.find(jobID);
    if (entry == jobIndex_.end()) {
        return std::nullopt;
    }
    return entry->second;
}

std::size_t TransferQueue::requireJob(const UUID& jobID) const {
    auto index = indexOfJob(jobID);
    if (!index) {
        throw TransferQueueError(TransferQueueError::Case::jobNotFound);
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

} // namespace quillmere

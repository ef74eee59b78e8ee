#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>

namespace quillmere {

// Every commit validates the jobs or instances it touches against the rest of the queue, which is valid
// already: together that is the whole snapshot's validation, in its order, at the cost of the change.

void TransferQueue::Commit::applyTo(TransferQueueState& state) const {
    if (instances) {
        state.setInstances(*instances);
    }
    for (const TransferJob& job : replaced) {
        state.replace(job);
    }
    for (const TransferJob& job : appended) {
        state.append(job);
    }
    if (removed) {
        state.remove(*removed);
    }
    if (order) {
        state.reorder(*order);
    }
}

void TransferQueue::commitJobs(std::vector<TransferJob> changed, std::vector<TransferJob> added) {
    std::unordered_set<UUID> addedIDs;
    for (const TransferJob& job : added) {
        if (head_.job(job.id) || !addedIDs.insert(job.id).second) {
            throw TransferQueueError(TransferQueueError::Case::duplicateID);
        }
    }
    for (const TransferJob& job : changed) {
        head_.header().validateJob(job);
    }
    for (const TransferJob& job : added) {
        head_.header().validateJob(job);
    }

    Commit next;
    // A job written again unchanged costs the store nothing.
    for (TransferJob& job : changed) {
        if (*head_.job(job.id) != job) {
            next.replaced.push_back(std::move(job));
        }
    }
    next.appended = std::move(added);
    commit(std::move(next));
}

void TransferQueue::commitJob(TransferJob job) {
    std::vector<TransferJob> changed;
    changed.push_back(std::move(job));
    commitJobs(std::move(changed));
}

void TransferQueue::commitRemoval(const UUID& jobID) {
    Commit next;
    next.removed = jobID;
    commit(std::move(next));
}

void TransferQueue::commitOrder(std::vector<TransferJob> jobs) {
    Commit next;
    next.order = std::move(jobs);
    commit(std::move(next));
}

TransferQueue::InstancesNotice TransferQueue::commitInstances(std::vector<ConnectionInstance> instances) {
    TransferQueueSnapshot candidate = head_.header();
    candidate.instances = instances;
    candidate.validateInstances();
    InstancesNotice notice{nullptr, head_.instances(), instances};
    {
        std::lock_guard lock(mutex_);
        notice.observer = instancesObserver_;
    }
    Commit next;
    next.instances = std::move(instances);
    commit(std::move(next));
    return notice;
}

void TransferQueue::commit(Commit next) {
    // The store is told of the commit's values where they are, in `next`, which stays put until it is
    // applied.
    TransferQueueChange change;
    change.instances = next.instances ? &*next.instances : nullptr;
    for (const TransferJob& job : next.replaced) {
        change.jobs.push_back(&job);
    }
    for (const TransferJob& job : next.appended) {
        change.jobs.push_back(&job);
    }
    if (next.removed) {
        change.removedJobs.push_back(*next.removed);
    }
    change.reordered = next.order.has_value();
    // The whole queue after the commit, only for a store that writes it all.
    const auto wholeQueue = [&] {
        TransferQueueState after = head_;
        next.applyTo(after);
        return after.snapshot();
    };
    Ticket ticket = 0;
    try {
        ticket = store_->append(change, wholeQueue);
    } catch (...) {
        forgetFailedCommits();
        throw;
    }
    next.applyTo(head_);
    headTicket_ = ticket;
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{ticket, std::move(next)});
}

void TransferQueue::finish(std::unique_lock<std::mutex>& commitLock) {
    const Ticket ticket = headTicket_;
    const bool waiting = [&] {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }();
    commitLock.unlock();
    if (!waiting) {
        return;
    }
    try {
        store_->waitUntilDurable(ticket);
    } catch (...) {
        std::lock_guard commit(commitMutex_);
        forgetFailedCommits();
        throw;
    }
    publishThrough(ticket);
}

void TransferQueue::forgetFailedCommits() {
    // What the store could not make durable is forgotten, with every commit that built on it.
    if (!store_->needsRollback()) {
        return;
    }
    publishThrough(store_->lastDurable());
    std::lock_guard lock(mutex_);
    pending_.clear();
    head_ = published_;
    head_.noteNewlyOutstanding(false);
    store_->rolledBack();
}

void TransferQueue::publishThrough(Ticket ticket) {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && pending_.front().ticket <= ticket) {
        pending_.front().commit.applyTo(published_);
        pending_.pop_front();
    }
}

const TransferJob& TransferQueue::requireJob(const UUID& jobID) const {
    const TransferJob* job = head_.job(jobID);
    if (!job) {
        throw TransferQueueError(TransferQueueError::Case::jobNotFound);
    }
    return *job;
}

const TransferJob* TransferQueue::transferringJob(const UUID& jobID, const UUID& attemptID) const {
    const TransferJob* job = head_.job(jobID);
    return job && job->state == TransferState::transferring(attemptID) ? job : nullptr;
}

} // namespace quillmere

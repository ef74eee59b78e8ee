/*
 * Applies queue changes in two stages: head_ takes a commit as soon as the store accepts it, and
 * published_ follows once the store reports it durable. The commit methods build a Commit with a
 * matching change description and pass both to commit(), which appends to the store, updates head_
 * and queues the commit in pending_. finish() then releases the commit lock it was handed, waits
 * for durability and publishes. When the store fails, forgetFailedCommits() publishes what did
 * become durable and resets head_ to that state.
 */
#include "QuillmereTransfers/TransferQueue.h"
#include "QuillmereTransfers/TransferQueueError.h"

#include <algorithm>

namespace quillmere {

// Every commit validates the jobs or instances it touches against the rest of the queue, which is valid
// already: together that is the whole snapshot's validation, in its order, at the cost of the change.

void TransferQueue::State::rebuildIndex() {
    jobIndex.clear();
    jobIndex.reserve(snapshot.jobs.size());
    for (std::size_t index = 0; index < snapshot.jobs.size(); ++index) {
        jobIndex[snapshot.jobs[index].id] = index;
    }
}

std::optional<std::size_t> TransferQueue::State::indexOf(const UUID& jobID) const {
    const auto entry = jobIndex.find(jobID);
    if (entry == jobIndex.end()) {
        return std::nullopt;
    }
    return entry->second;
}

// Copies out of the commit instead of moving, because the same commit is applied first to head_
// and later to published_. Every index in it refers to the queue as it stood before the commit.
void TransferQueue::Commit::applyTo(State& state) const {
    std::vector<TransferJob>& jobs = state.snapshot.jobs;
    if (instances) {
        state.snapshot.instances = *instances;
    }
    // jobIndex is not touched here, so a replacement must carry the same id as the job it
    // overwrites.
    for (const auto& [index, job] : replaced) {
        jobs[index] = job;
    }
    for (const TransferJob& job : appended) {
        // The size before push_back is the position the new job will get.
        state.jobIndex[job.id] = jobs.size();
        jobs.push_back(job);
    }
    if (removed) {
        // The id has to be read before the erase below. Removing position 2 of 5 then moves
        // positions 3 and 4 to 2 and 3, and their index entries follow.
        state.jobIndex.erase(jobs[*removed].id);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(*removed));
        // Only the jobs behind the removed one move.
        for (std::size_t index = *removed; index < jobs.size(); ++index) {
            state.jobIndex[jobs[index].id] = index;
        }
    }
    if (order) {
        jobs = *order;
        state.rebuildIndex();
    }
}

// Rejects duplicate ids before validating any job, both against the queue and within the added
// jobs. Nothing changes in head_ unless all checks pass.
void TransferQueue::commitJobs(JobChanges changed, std::vector<TransferJob> added) {
    std::unordered_set<UUID> addedIDs;
    for (const TransferJob& job : added) {
        if (head_.jobIndex.contains(job.id) || !addedIDs.insert(job.id).second) {
            throw TransferQueueError(TransferQueueError::Case::duplicateID);
        }
    }
    // Validation follows queue order, so the first error does not depend on the caller's order:
    // changes at 4 and 1 are checked as 1, then 4, then the added jobs.
    std::sort(changed.begin(), changed.end(),
              [](const auto& first, const auto& second) { return first.first < second.first; });
    for (const auto& [index, job] : changed) {
        head_.snapshot.validateJob(job);
    }
    for (const TransferJob& job : added) {
        head_.snapshot.validateJob(job);
    }

    Commit next;
    // A job written again unchanged costs the store nothing.
    for (auto& [index, job] : changed) {
        if (head_.snapshot.jobs[index] != job) {
            next.replaced.emplace_back(index, std::move(job));
        }
    }
    next.appended = std::move(added);
    TransferQueueChange change;
    // Pointers are taken once both vectors are complete, as growth could invalidate them. Moving
    // the Commit afterwards hands over the vectors' buffers, so these element pointers stay valid.
    for (const auto& [index, job] : next.replaced) {
        change.jobs.push_back(&job);
    }
    for (const TransferJob& job : next.appended) {
        change.jobs.push_back(&job);
    }
    commit(std::move(next), change);
}

void TransferQueue::commitJob(std::size_t index, TransferJob job) {
    JobChanges changed;
    changed.emplace_back(index, std::move(job));
    commitJobs(std::move(changed));
}

void TransferQueue::commitRemoval(std::size_t index) {
    Commit next;
    next.removed = index;
    TransferQueueChange change;
    // The id is copied now, while the job is still in head_.
    change.removedJobs.push_back(head_.snapshot.jobs[index].id);
    commit(std::move(next), change);
}

// The given list replaces the whole job list, so it must contain every job that is to stay. The
// reordered flag makes the JSON store write the queue whole instead of adding a journal entry.
void TransferQueue::commitOrder(std::vector<TransferJob> jobs) {
    Commit next;
    next.order = std::move(jobs);
    TransferQueueChange change;
    change.reordered = true;
    commit(std::move(next), change);
}

// Validates the new instances in a snapshot without jobs. The notice is returned, not sent, so the
// caller decides when the observer runs; if the commit throws, there is no notice.
TransferQueue::InstancesNotice TransferQueue::commitInstances(std::vector<ConnectionInstance> instances) {
    TransferQueueSnapshot candidate;
    candidate.version = head_.snapshot.version;
    candidate.instances = instances;
    candidate.validateInstances();
    InstancesNotice notice{nullptr, head_.snapshot.instances, instances};
    {
        std::lock_guard lock(mutex_);
        notice.observer = instancesObserver_;
    }
    Commit next;
    next.instances = std::move(instances);
    TransferQueueChange change;
    change.instances = &*next.instances;
    commit(std::move(next), change);
    return notice;
}

void TransferQueue::commit(Commit next, const TransferQueueChange& change) {
    // The whole queue after the commit, only for a store that writes it all.
    const auto wholeQueue = [&] {
        State after;
        after.snapshot = head_.snapshot;
        after.jobIndex = head_.jobIndex;
        next.applyTo(after);
        return after.snapshot;
    };
    Ticket ticket = 0;
    try {
        ticket = store_->append(change, wholeQueue);
    } catch (...) {
        forgetFailedCommits();
        throw;
    }
    // Reached once the store has accepted the change, so head_ does not take a commit whose append
    // threw.
    next.applyTo(head_);
    headTicket_ = ticket;
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{ticket, std::move(next)});
}

// The commit lock is released before the wait, so further commits can be appended meanwhile and
// share one sync.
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
        // The rollback rewrites head_, so it needs the commit lock again. If another waiter has
        // already rolled back, needsRollback() is false and this one just rethrows.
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
    // Commits that became durable before the failure must reach published_ first, or resetting
    // head_ to it would lose them.
    publishThrough(store_->lastDurable());
    std::lock_guard lock(mutex_);
    pending_.clear();
    head_ = published_;
    store_->rolledBack();
}

void TransferQueue::publishThrough(Ticket ticket) {
    std::lock_guard lock(mutex_);
    // Pending commits are applied oldest first. With tickets 5, 6 and 7 pending, ticket 6
    // publishes 5 and 6 and leaves 7.
    while (!pending_.empty() && pending_.front().ticket <= ticket) {
        pending_.front().commit.applyTo(published_);
        pending_.pop_front();
    }
}

std::size_t TransferQueue::requireJob(const UUID& jobID) const {
    auto index = indexOfJob(jobID);
    if (!index) {
        throw TransferQueueError(TransferQueueError::Case::jobNotFound);
    }
    return *index;
}

// Gives nullopt for an unknown job and also when the job is no longer transferring under this
// attempt, so a late report from an earlier attempt finds nothing to update.
std::optional<std::size_t> TransferQueue::indexOfTransferringJob(const UUID& jobID,
                                                                 const UUID& attemptID) const {
    const auto index = indexOfJob(jobID);
    if (!index || head_.snapshot.jobs[*index].state != TransferState::transferring(attemptID)) {
        return std::nullopt;
    }
    return index;
}

} // namespace quillmere

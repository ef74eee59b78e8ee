/*
 * Keeps the queue's jobs in a map sorted by an ever-growing order key, with a second map from
 * identifier to key. Every change of a job passes through track(), which takes the old value's
 * share out of the counters and key sets and puts the new value's share in. These indices stay
 * right only if the value taken out is exactly the one that was put in.
 */
#include "QuillmereTransfers/Queue/TransferQueueState.h"

#include <stdexcept>
#include <utility>

namespace quillmere {

TransferQueueState::TransferQueueState(const TransferQueueSnapshot& snapshot) {
    // The header's own job list stays empty; snapshot() relies on this when it copies the header
    // and fills in the jobs.
    header_.version = snapshot.version;
    header_.instances = snapshot.instances;
    for (const TransferJob& job : snapshot.jobs) {
        append(job);
    }
}

TransferQueueSnapshot TransferQueueState::snapshot() const {
    TransferQueueSnapshot snapshot = header_;
    snapshot.jobs.reserve(jobs_.size());
    for (const auto& [key, job] : jobs_) {
        snapshot.jobs.push_back(job);
    }
    return snapshot;
}

const TransferJob* TransferQueueState::job(const UUID& jobID) const {
    const auto key = keys_.find(jobID);
    return key == keys_.end() ? nullptr : &jobs_.at(key->second);
}

void TransferQueueState::replace(TransferJob job) {
    const std::uint64_t key = keys_.at(job.id);
    TransferJob& stored = jobs_.at(key);
    // Must come before the assignment, while `stored` still holds the old state and instance that
    // the indices were built from.
    track(stored, key, -1);
    stored = std::move(job);
    track(stored, key, 1);
}

void TransferQueueState::append(TransferJob job) {
    // Keys are not reused: after removing key 1 from 0, 1, 2, the next job gets 3, and 0, 2, 3 is
    // still queue order.
    const std::uint64_t key = nextKey_++;
    if (!keys_.emplace(job.id, key).second) {
        throw std::logic_error("a job of the queue appended again");
    }
    // Tracks the stored job, as `job` has been moved from by then.
    track(jobs_.emplace(key, std::move(job)).first->second, key, 1);
}

void TransferQueueState::remove(const UUID& jobID) {
    const auto entry = keys_.find(jobID);
    const std::uint64_t key = entry->second;
    // Comes before the erase, which destroys the job that track() reads.
    track(jobs_.at(key), key, -1);
    jobs_.erase(key);
    keys_.erase(entry);
}

void TransferQueueState::reorder(std::vector<TransferJob> jobs) {
    TransferQueueState reordered;
    reordered.header_ = std::move(header_);
    for (TransferJob& job : jobs) {
        // Hands out fresh keys from 0 in the new order. Noting is still off in `reordered`, so no
        // job is noted again.
        reordered.append(std::move(job));
    }
    // Only the order changed: the jobs noted before are still the ones to take.
    reordered.notingOutstanding_ = notingOutstanding_;
    reordered.newlyOutstanding_ = std::move(newlyOutstanding_);
    *this = std::move(reordered);
}

std::int64_t TransferQueueState::activeAttempts(const UUID& instanceID) const {
    const auto count = activeByInstance_.find(instanceID);
    return count == activeByInstance_.end() ? 0 : count->second;
}

void TransferQueueState::noteNewlyOutstanding(bool noting) {
    notingOutstanding_ = noting;
    newlyOutstanding_.clear();
    if (!noting) {
        return;
    }
    for (const auto& [key, job] : jobs_) {
        if (job.state.isOutstanding()) {
            newlyOutstanding_.push_back(job.id);
        }
    }
}

std::vector<UUID> TransferQueueState::takeNewlyOutstanding() {
    return std::exchange(newlyOutstanding_, {});
}

void TransferQueueState::track(const TransferJob& job, std::uint64_t key, int sign) {
    const TransferState& state = job.state;
    const bool adding = sign > 0;
    if (state.hasActiveAttempt()) {
        std::int64_t& count = activeByInstance_[job.connectionInstanceID];
        count += sign;
        // Dropping the entry at zero keeps only instances with running attempts in the map;
        // activeAttempts() reads a missing one as 0.
        if (count == 0) {
            activeByInstance_.erase(job.connectionInstanceID);
        }
    }
    // A job waiting to retry is in two sets, this one and `waitingToRetry_`.
    if (state.is(TransferState::Case::queued) || state.retry()) {
        adding ? (void)claimable_.insert(key) : (void)claimable_.erase(key);
    }
    if (state.hasActiveAttempt() || state.isInterruptedRemoval()) {
        adding ? (void)unsettled_.insert(key) : (void)unsettled_.erase(key);
    }
    if (state.retry()) {
        adding ? (void)waitingToRetry_.insert(key) : (void)waitingToRetry_.erase(key);
    }
    if (state.isOutstanding()) {
        if (adding) {
            ++outstanding_;
            if (notingOutstanding_) {
                // Replacing a job that stays outstanding notes it again, so an identifier can
                // appear more than once.
                newlyOutstanding_.push_back(job.id);
            }
        } else {
            --outstanding_;
        }
    }
}

} // namespace quillmere

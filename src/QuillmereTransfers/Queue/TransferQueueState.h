#pragma once

#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace quillmere {

// The transfer queue's content in memory: its instances, and its jobs in queue order and by identifier.
// Beside them it keeps what the scheduler asks on every pass (attempts per instance, jobs that may be
// claimed, jobs to settle, retries, jobs that owe work) up to date as each job changes, so that a pass and a
// commit cost what changed, never the length of the queue. Jobs keep their place by an order key that a
// removal does not disturb.
class TransferQueueState {
public:
    TransferQueueState() = default;
    explicit TransferQueueState(const TransferQueueSnapshot& snapshot);

    // The content as one value, jobs in queue order.
    TransferQueueSnapshot snapshot() const;
    // The version and the instances, without jobs: what a job is validated against.
    const TransferQueueSnapshot& header() const { return header_; }
    const std::vector<ConnectionInstance>& instances() const { return header_.instances; }
    std::size_t jobCount() const { return jobs_.size(); }
    // The job with this identifier, or nullptr.
    const TransferJob* job(const UUID& jobID) const;
    // Calls `visit` with each job in queue order.
    template <typename Visit>
    void forEachJob(Visit visit) const {
        for (const auto& [key, job] : jobs_) {
            visit(job);
        }
    }

    void setInstances(std::vector<ConnectionInstance> instances) { header_.instances = std::move(instances); }
    // The job with the same identifier takes the new value in its place.
    void replace(TransferJob job);
    // At the end of the queue; its identifier is new.
    void append(TransferJob job);
    void remove(const UUID& jobID);
    // Every job, in a new order.
    void reorder(std::vector<TransferJob> jobs);

    // Jobs of the instance with an attempt running.
    std::int64_t activeAttempts(const UUID& instanceID) const;
    // The jobs kept apart for the scheduler: queued or waiting to retry; with an attempt or a removal still
    // owed (needsAttention(interruptedRemoval)); waiting to retry.
    enum class Kind { claimable, unsettled, waitingToRetry };
    // Calls `visit` with each job of a kind, in queue order, while it returns true.
    template <typename Visit>
    void forEachOf(Kind kind, Visit visit) const {
        const std::set<std::uint64_t>& keys = kind == Kind::claimable   ? claimable_
                                              : kind == Kind::unsettled ? unsettled_
                                                                        : waitingToRetry_;
        for (const std::uint64_t key : keys) {
            if (!visit(jobs_.at(key))) {
                return;
            }
        }
    }
    // Jobs that owe work (TransferState::isOutstanding).
    std::size_t outstandingCount() const { return outstanding_; }
    // From now on, notes each job that becomes outstanding (or that changes while it is) for
    // takeNewlyOutstanding(), the jobs outstanding now at once; or, with false, notes nothing more.
    void noteNewlyOutstanding(bool noting = true);
    // The jobs noted since the last call, in that order; some may no longer be outstanding.
    std::vector<UUID> takeNewlyOutstanding();

private:
    // Adds (`sign` 1) or takes away (-1) what a job contributes to the indices.
    void track(const TransferJob& job, std::uint64_t key, int sign);

    TransferQueueSnapshot header_;
    std::map<std::uint64_t, TransferJob> jobs_; // by order key
    std::unordered_map<UUID, std::uint64_t> keys_;
    std::uint64_t nextKey_ = 0;

    std::unordered_map<UUID, std::int64_t> activeByInstance_;
    std::set<std::uint64_t> claimable_; // order keys of queued and waiting jobs
    std::set<std::uint64_t> unsettled_;
    std::set<std::uint64_t> waitingToRetry_;
    std::size_t outstanding_ = 0;
    bool notingOutstanding_ = false;
    std::vector<UUID> newlyOutstanding_;
};

} // namespace quillmere

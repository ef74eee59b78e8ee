#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/Date.h"
#include "QuillmereCore/TLSCertificate.h"
#include "QuillmereTransfers/Job/TransferJob.h"
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"
#include "QuillmereTransfers/Queue/TransferQueueState.h"
#include "QuillmereTransfers/Queue/TransferQueueStore.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmere {

// The one owner of the persistent download queue: connection instances with their limits and the ordered
// jobs with their states.
//
// Every change is a commit: the operation works out the changed jobs (or instances) and validates them
// against the rest, under the commit-order lock; it hands the change to the store and keeps it in the queue
// as the next operations see it; then, without any lock, it waits until the store has made the change
// durable, and only then publishes it to readers. So no reader ever sees a change that is not on disk, a
// reader never waits for the disk, and operations that commit at once share the store's syncs. A change that
// cannot be made durable fails, and so does every change made after it that was not yet durable: the queue
// goes back to what readers see. An operation returns once everything it relied on is durable. Operations
// that may be repeated (claiming, expediting, profile updates ...) write only when they change something, so
// an idle queue causes no writes.
//
// A commit costs what it changes, not the length of the queue: jobs are found through an index, changed in
// place, and the store is told which ones changed (TransferQueueChange).
//
// Errors: TransferQueueError, the validation errors (ConnectionValidationError,
// DestinationPublicationError) and whatever the store throws.
class TransferQueue {
public:
    // Loads the stored queue (none: empty), holds every limit within 1...16, validates, then turns the
    // attempts that an ended process left behind into queued, paused and needsAttention(interruptedRemoval).
    // Saves only when clamping or repair changed something. Throws, leaving the file as it was, when the
    // stored queue cannot be read or is invalid.
    explicit TransferQueue(std::shared_ptr<TransferQueueStore> store);

    TransferQueue(const TransferQueue&) = delete;
    TransferQueue& operator=(const TransferQueue&) = delete;

    // Told after each committed change of the connection instances, outside the queue's lock, with the
    // instances before and after it. One observer at a time; an empty one removes it.
    using InstancesObserver = std::function<void(const std::vector<ConnectionInstance>& before,
                                                 const std::vector<ConnectionInstance>& after)>;
    void observeInstances(InstancesObserver observer);

    TransferQueueSnapshot snapshot() const;
    // The job or instance with this identifier as committed now, or nullopt.
    std::optional<TransferJob> job(const UUID& jobID) const;
    std::optional<ConnectionInstance> instance(const UUID& instanceID) const;
    // The committed jobs that `wanted` picks, in queue order, without copying the others. `wanted` runs
    // under the queue's lock: it only looks at the job it is given.
    using JobFilter = std::function<bool(const TransferJob&)>;
    std::vector<TransferJob> jobsWhere(const JobFilter& wanted) const;
    std::vector<UUID> jobIDsWhere(const JobFilter& wanted) const;
    // What the scheduler reads on every pass, at the cost of what it returns: the committed jobs with an
    // attempt or a removal still owed, and those waiting to retry, in queue order; whether any job owes
    // work (TransferState::isOutstanding); and, for one reader, the jobs that became outstanding (or
    // changed while they were) since its last call, of which it learns the ones outstanding now.
    std::vector<TransferJob> unsettledJobs() const;
    std::vector<TransferJob> jobsWaitingToRetry() const;
    bool hasOutstandingJobs() const;
    std::vector<UUID> takeNewlyOutstandingJobs();

    // Puts the stored queue into its most compact form (at shut-down); changes nothing in the queue.
    void compactStore();

    // --- Connection instances ---
    void addInstance(const ConnectionInstance& instance); // duplicateID
    void removeInstance(const UUID& instanceID);          // instanceNotFound, instanceInUse
    void setConcurrencyLimit(std::int64_t limit,
                             const UUID& instanceID); // invalidConcurrencyLimit, instanceNotFound
    // Instances of this profile (same id) that still point at the same server take the edited profile;
    // an instance whose server was edited keeps its old profile.
    void updateProfile(const ConnectionProfile& profile);
    // The one instance takes `profile` whatever it changed, the server included, and keeps its own limit;
    // instanceNotFound unless that instance runs a profile with the same id.
    void setProfile(const ConnectionProfile& profile, const UUID& instanceID);
    // Approves the certificate on every instance of this profile with the same server; instanceNotFound
    // when there is none.
    void approveCertificate(const TLSCertificate& certificate, const ConnectionProfile& profile,
                            Date approvedAt = Date::now());

    // --- Adding jobs ---
    // Each request must be queued without durable bytes (else invalidSnapshot). A request that an existing
    // job already covers (same remote path, kind, name, folder and server) yields matched(that job);
    // the others are appended and yield added. All or nothing.
    std::vector<EnqueueOutcome> enqueue(const std::vector<TransferJob>& requests);
    // Appends without matching; the requests must be queued without durable bytes.
    void appendJobs(const std::vector<TransferJob>& jobs);

    // --- Attempts (coordinator) ---
    // Moves due jobs (queued, or waiting to retry until at most `now`) into transferring with a fresh
    // attempt identifier, in list order, never exceeding an instance's limit. Skipped instances and jobs
    // are not claimed but their active jobs still count.
    std::vector<TransferAttempt> claimAttempts(Date now,
                                               const std::unordered_set<UUID>& skippingInstances = {},
                                               const std::unordered_set<UUID>& skippingJobs = {});
    // At most `limit` attempts at once over every instance whose profile is of the same server account as
    // `profile` (ConnectionProfile::hasSameServer), beside each instance's own limit.
    struct AccountLimit {
        ConnectionProfile profile;
        std::int64_t limit = 0;
    };
    // What claimAttempts is given: the time jobs are due by, the instances and jobs not claimed now, and the
    // accounts that take fewer attempts at once than their instances' limits allow.
    struct ClaimFilter {
        Date now;
        std::unordered_set<UUID> skippingInstances;
        std::unordered_set<UUID> skippingJobs;
        std::vector<AccountLimit> accountLimits = {};
    };
    std::vector<TransferAttempt> claimAttempts(const ClaimFilter& filter);
    struct Completion {
        bool completed = false;
        std::vector<TransferAttempt> claimed; // the attempts `next` claimed, in list order
    };
    // completeWithProgress and, given `next`, the claims claimAttempts(next) makes once the job has left its
    // slot, as one commit: the slot an attempt frees goes to the next due job for one save, not two.
    // `claiming` hears of the claims before any reader sees them (under the queue's commit-order lock: it
    // must not call the queue). Throws what completeWithProgress throws, changing nothing; claims nothing
    // when the completion is not made.
    using ClaimObserver = std::function<void(const std::vector<TransferAttempt>&)>;
    Completion completeWithProgressAndClaim(const UUID& jobID, const UUID& attemptID,
                                            std::uint64_t durableBytes, const RemoteFileVersion& version,
                                            const URL& destination, const std::optional<std::string>& detail,
                                            const std::optional<ClaimFilter>& next,
                                            const ClaimObserver& claiming = {});
    // The next three return false, changing nothing, unless the job is transferring with this attempt.
    // Progress throws sourceChanged for another version, invalidProgress for more bytes than the version.
    bool recordProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                        const RemoteFileVersion& version);
    bool recordFailure(const UUID& jobID, const UUID& attemptID, const TransferFailure& failure, Date now,
                       const std::optional<std::string>& detail);
    // An attempt that could not start for want of a place at the server, to wait for one: the job is queued
    // again, with no failure counted and nothing else changed. False, changing nothing, unless the job is
    // transferring with this attempt.
    bool requeue(const UUID& jobID, const UUID& attemptID);
    // The earlier item the job's download started beside (a name in its destination folder), `changed` where
    // it was for a change of its bytes; false, changing nothing, when the job is gone or already notes that.
    bool recordStartedBeside(const UUID& jobID, const std::string& item, bool changed);
    // Throws incompleteTransfer unless all bytes of the known version are durable and `destination` is a
    // file URL.
    bool complete(const UUID& jobID, const UUID& attemptID, const URL& destination,
                  const std::optional<std::string>& detail);
    // recordProgress and complete as one commit: an attempt's final count and version and its completion
    // reach the disk in one save. Throws what either throws, changing nothing.
    bool completeWithProgress(const UUID& jobID, const UUID& attemptID, std::uint64_t durableBytes,
                              const RemoteFileVersion& version, const URL& destination,
                              const std::optional<std::string>& detail);
    // Settles a pause (pausing -> paused) or removal (removing -> deleted) once its attempt has ended.
    bool finishCancellation(const CancellationRequest& request);
    // What an attempt made durable after its pause was finished without it (a stalled disk held it), once
    // it ends: recorded while the job is still paused as that attempt left it (`attemptJob`: the job the
    // attempt ran, whose restart epoch and destination it must still have). False, changing nothing,
    // otherwise, and for a count the queue would refuse.
    bool recordPausedProgress(const TransferJob& attemptJob, std::uint64_t durableBytes,
                              const RemoteFileVersion& version);
    // Settles a pause alone: a removal recorded since, for the same attempt, stays for its own clean-up.
    // `kept`: the attempt's last durable count and version, which its let-go made durable after the queue
    // stopped taking its reports; recorded with the pause, so that the paused job shows what a resume goes
    // on from. A count the queue would refuse is left out; the pause ends all the same.
    bool finishPause(const CancellationRequest& request,
                     const std::optional<std::pair<std::uint64_t, RemoteFileVersion>>& kept = std::nullopt);
    // A removal whose clean-up failed: the job with this active attempt enters
    // needsAttention(interruptedRemoval) with the detail. Nothing happens otherwise.
    void markRemovalInterrupted(const CancellationRequest& request, const std::optional<std::string>& detail);
    // Replaces the detail of a job in needsAttention(interruptedRemoval); nothing otherwise. A failure's
    // detail also clears `leftItem`: the try that failed did not look at the item.
    void updateRemovalDetail(const UUID& jobID, const std::optional<std::string>& detail);
    // A job in needsAttention(interruptedRemoval) whose removal left its partial item `item`: records the
    // item (`leftItem`) and clears the detail of an earlier failure. Nothing otherwise.
    void recordRemovalLeftItem(const UUID& jobID, const std::string& item);
    // Shortens the waits of jobs waiting for one of `reasons`; returns the instances that got a job back
    // into queued.
    std::unordered_set<UUID> expediteRetries(Date now, const std::set<RetryReason>& reasons);
    // Queues a job still waiting to retry at exactly `scheduledAt`; nothing otherwise.
    void releaseRetry(const UUID& jobID, Date scheduledAt);

    // --- User operations (jobNotFound when the job is gone) ---
    // A running attempt must be cancelled when a request is returned.
    std::optional<CancellationRequest> pause(const UUID& jobID);
    void resume(const UUID& jobID);
    std::optional<CancellationRequest> remove(const UUID& jobID);
    // Records a removal before anything of the job is deleted: the job enters removing, with its active
    // attempt (which must then be cancelled) or, when it has none, with an identifier of the removal's own.
    // finishCancellation deletes it once its staging folder is gone; should the process end first, the next
    // start finds the removal still owed (needsAttention(interruptedRemoval)) instead of a staging folder and
    // partial item that nothing records.
    CancellationRequest recordRemoval(const UUID& jobID);
    // In front of `before` (a job of the same instance), or behind the last job of the same instance.
    void move(const UUID& jobID, const std::optional<UUID>& before);
    void relocate(const UUID& jobID, const DownloadDestination& destination);
    void restart(const UUID& jobID);

private:
    using Ticket = TransferQueueStore::Ticket;

    // A change of the instances, told to the observer once the lock is released.
    struct InstancesNotice {
        std::shared_ptr<const InstancesObserver> observer;
        std::vector<ConnectionInstance> before;
        std::vector<ConnectionInstance> after;
        void send() const;
    };
    // One commit, as it is applied to a state: the instances, then replaced jobs, appended jobs, a removal
    // or a new order.
    struct Commit {
        std::optional<std::vector<ConnectionInstance>> instances;
        std::vector<TransferJob> replaced; // new values of jobs by their identifiers
        std::vector<TransferJob> appended;
        std::optional<UUID> removed;
        std::optional<std::vector<TransferJob>> order; // every job, in the new order
        void applyTo(TransferQueueState& state) const;
    };
    struct Pending {
        Ticket ticket;
        Commit commit;
    };

    // The commits; the caller holds the commit-order lock. Each validates what it changes, hands it to the
    // store and applies it to head_, or throws with the queue as it was; the caller then waits for it with
    // finish().
    void commitJobs(std::vector<TransferJob> changed, std::vector<TransferJob> added = {});
    void commitJob(TransferJob job);
    void commitRemoval(const UUID& jobID);
    void commitOrder(std::vector<TransferJob> jobs);
    // Returns the notice to send once the commit is durable.
    InstancesNotice commitInstances(std::vector<ConnectionInstance> instances);
    void commit(Commit commit);
    // Releases the commit-order lock, then waits until every commit appended so far is durable and
    // published. A commit that failed rolls the queue back and is thrown.
    void finish(std::unique_lock<std::mutex>& commitLock);
    void publishThrough(Ticket ticket);
    // After a failure of the store: goes back to the last durable commit. The caller holds the commit-order
    // lock.
    void forgetFailedCommits();

    // The changes of recordProgress and complete to a copy of a transferring job; each throws, leaving the
    // copy to be dropped, where the operation throws.
    static void applyProgress(TransferJob& job, std::uint64_t durableBytes, const RemoteFileVersion& version);
    static void applyCompletion(TransferJob& job, const URL& destination,
                                const std::optional<std::string>& detail);

    // The due jobs `filter` lets through, as transferring with fresh attempts, in list order, within each
    // instance's free slots; `freed`: an instance whose active attempt the same commit ends, which has one
    // slot more than head_ counts. The caller holds the commit-order lock and commits `claimed`.
    std::vector<TransferAttempt> selectClaims(const ClaimFilter& filter, const std::optional<UUID>& freed,
                                              std::vector<TransferJob>& claimed) const;

    // Copies of the published jobs of a kind, in queue order.
    std::vector<TransferJob> publishedJobsOf(TransferQueueState::Kind kind) const;
    // The job in head_; the caller holds the commit-order lock.
    const TransferJob& requireJob(const UUID& jobID) const;
    // The job in head_ while `attemptID` is the attempt it is transferring with, else nullptr: a report from
    // an attempt that was cancelled or replaced changes nothing. The caller holds the commit-order lock.
    const TransferJob* transferringJob(const UUID& jobID, const UUID& attemptID) const;
    // Takes the lock, applies `change` to a copy of the job while `attemptID` is its attempt and commits the
    // copy; false, changing nothing, for a report from another attempt.
    template <typename Change>
    bool commitTransferringJob(const UUID& jobID, const UUID& attemptID, Change change);
    // Takes the lock, applies `change` to a copy of a job in needsAttention(interruptedRemoval) and commits
    // the copy where it differs; nothing for any other job.
    template <typename Change>
    void commitInterruptedRemoval(const UUID& jobID, Change change);

    const std::shared_ptr<TransferQueueStore> store_;
    // Orders the commits: held while one is built and handed to the store, never while it is made durable.
    mutable std::mutex commitMutex_;
    TransferQueueState head_; // every commit handed to the store; under commitMutex_
    Ticket headTicket_ = 0;   // the last of them; under commitMutex_
    // Guards what readers see. Lock order: commitMutex_, then mutex_.
    mutable std::mutex mutex_;
    TransferQueueState published_; // every durable commit
    std::deque<Pending> pending_;  // commits handed to the store and not yet published, in order
    std::shared_ptr<const InstancesObserver> instancesObserver_;
};

} // namespace quillmere

/*
 * Changes the list of connection instances, and tells an observer about it. Under commitMutex_, a
 * change edits a copy of the list in head_ and passes it to commitInstances, which validates and
 * commits it and returns a notice with the lists before and after. finish then releases the lock
 * and waits for the store, and only after that is the notice sent. An exception on the way skips
 * the notice, so the observer does not hear of a change whose commit failed.
 */
#include "QuillmereTransfers/Queue/TransferQueue.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>

namespace quillmere {
namespace {

using ErrorCase = TransferQueueError::Case;

} // namespace

void TransferQueue::observeInstances(InstancesObserver observer) {
    std::lock_guard lock(mutex_); // instancesObserver_ is read under it
    // An empty observer is stored as null, which is what send() tests. Shared ownership keeps an
    // observer alive for a notice that already holds it, even when another one is set meanwhile.
    instancesObserver_ = observer ? std::make_shared<const InstancesObserver>(std::move(observer)) : nullptr;
}

// Runs the observer on the thread that made the change. Equal lists are not reported, so a commit
// that altered nothing stays silent.
void TransferQueue::InstancesNotice::send() const {
    if (observer && before != after) {
        (*observer)(before, after);
    }
}

// --- Connection instances ---

void TransferQueue::addInstance(const ConnectionInstance& instance) {
    // Declared outside the block because it must outlive the lock and be sent after it.
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        // head_ also holds commits that are not durable yet, so an identifier added a moment ago
        // by another thread already counts as taken.
        for (const ConnectionInstance& existing : head_.instances()) {
            if (existing.id == instance.id) {
                throw TransferQueueError(ErrorCase::duplicateID);
            }
        }
        std::vector<ConnectionInstance> candidate = head_.instances();
        candidate.push_back(instance);
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

void TransferQueue::removeInstance(const UUID& instanceID) {
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        std::vector<ConnectionInstance> candidate = head_.instances();
        auto found =
            std::find_if(candidate.begin(), candidate.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        if (found == candidate.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        // Jobs in any state count, finished or not, as long as they are still in the queue.
        bool inUse = false;
        head_.forEachJob(
            [&](const TransferJob& job) { inUse = inUse || job.connectionInstanceID == instanceID; });
        if (inUse) {
            throw TransferQueueError(ErrorCase::instanceInUse);
        }
        candidate.erase(found);
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

void TransferQueue::setConcurrencyLimit(std::int64_t limit, const UUID& instanceID) {
    // This check needs no queue state, so it comes before the lock; a limit out of range is
    // reported even when the instance does not exist.
    if (!ConnectionProfile::concurrencyLimitRange.contains(limit)) {
        throw TransferQueueError(ErrorCase::invalidConcurrencyLimit);
    }
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        std::vector<ConnectionInstance> candidate = head_.instances();
        const auto found =
            std::find_if(candidate.begin(), candidate.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        if (found == candidate.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        found->maximumConcurrentTransfers = limit;
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

void TransferQueue::updateProfile(const ConnectionProfile& profile) {
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        std::vector<ConnectionInstance> candidate = head_.instances();
        // Several instances may share the profile. One with the same profile identifier but
        // another server keeps its own copy, and when none matches the call ends quietly below.
        for (ConnectionInstance& instance : candidate) {
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                instance.profile = profile;
            }
        }
        // Nothing to commit, yet finish still waits for pending commits: the equal profile seen in
        // head_ may come from one that is not durable yet.
        if (candidate == head_.instances()) {
            finish(lock);
            return;
        }
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

void TransferQueue::setProfile(const ConnectionProfile& profile, const UUID& instanceID) {
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        std::vector<ConnectionInstance> candidate = head_.instances();
        const auto found =
            std::find_if(candidate.begin(), candidate.end(), [&](const ConnectionInstance& instance) {
                // Both identifiers must match, or the result is instanceNotFound. The server is
                // not compared, so unlike updateProfile this can move one instance to another
                // server.
                return instance.id == instanceID && instance.profile.id == profile.id;
            });
        if (found == candidate.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        if (found->profile == profile) {
            finish(lock);
            return;
        }
        found->profile = profile;
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

void TransferQueue::approveCertificate(const TLSCertificate& certificate, const ConnectionProfile& profile,
                                       Date approvedAt) {
    InstancesNotice notice;
    {
        std::unique_lock lock(commitMutex_);
        std::vector<ConnectionInstance> candidate = head_.instances();
        bool found = false;
        for (ConnectionInstance& instance : candidate) {
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                // The approval goes into the instance's own profile; the one passed in only
                // selects instances, and its other fields are not copied.
                instance.profile.approveCertificate(certificate.der(), approvedAt);
                // Set on a match, not on a change, so that an approval which alters nothing ends
                // in the quiet return below rather than in instanceNotFound.
                found = true;
            }
        }
        if (!found) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        if (candidate == head_.instances()) {
            finish(lock);
            return;
        }
        notice = commitInstances(std::move(candidate));
        finish(lock);
    }
    notice.send();
}

} // namespace quillmere

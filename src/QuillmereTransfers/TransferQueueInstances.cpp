/*
 * Edits the queue's connection instances by copying the current list, changing the copy and
 * handing it to commitInstances(), which validates and commits it as a whole. A request that is
 * refused throws before the commit, so the copy is simply dropped. Each method then sends the
 * returned notice, which tells the observer about the list before and after.
 */
#include "QuillmereTransfers/TransferQueue.h"
#include "QuillmereTransfers/TransferQueueError.h"

#include <algorithm>

namespace quillmere {
namespace {

using ErrorCase = TransferQueueError::Case;

} // namespace

void TransferQueue::observeInstances(InstancesObserver observer) {
    std::lock_guard lock(mutex_);
    // An empty function is stored as a null pointer, which send() tests. Shared ownership lets a
    // notice keep its observer alive even if another one is set before the notice is sent.
    instancesObserver_ = observer ? std::make_shared<const InstancesObserver>(std::move(observer)) : nullptr;
}

// Stays silent when the commit left the list equal, for example when a concurrency limit is set to
// the value it already had. The methods below call it after their locked block has ended, so the
// observer does not run inside that block.
void TransferQueue::InstancesNotice::send() const {
    if (observer && before != after) {
        (*observer)(before, after);
    }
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
        std::vector<ConnectionInstance> candidate = state_.instances;
        candidate.push_back(instance);
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::removeInstance(const UUID& instanceID) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        std::vector<ConnectionInstance> candidate = state_.instances;
        auto found =
            std::find_if(candidate.begin(), candidate.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        // An unknown id is reported before the jobs are searched for uses of it.
        if (found == candidate.end()) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        // Jobs refer to their instance by id, so removing one that a job still names would leave
        // that job without a connection.
        for (const TransferJob& job : state_.jobs) {
            if (job.connectionInstanceID == instanceID) {
                throw TransferQueueError(ErrorCase::instanceInUse);
            }
        }
        candidate.erase(found);
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

void TransferQueue::setConcurrencyLimit(std::int64_t limit, const UUID& instanceID) {
    // The range is checked before the lookup: a bad limit for an unknown instance reports
    // invalidConcurrencyLimit, not instanceNotFound.
    if (!ConnectionProfile::concurrencyLimitRange.contains(limit)) {
        throw TransferQueueError(ErrorCase::invalidConcurrencyLimit);
    }
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        std::vector<ConnectionInstance> candidate = state_.instances;
        const auto found =
            std::find_if(candidate.begin(), candidate.end(),
                         [&](const ConnectionInstance& instance) { return instance.id == instanceID; });
        if (found == candidate.end()) {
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
        std::vector<ConnectionInstance> candidate = state_.instances;
        for (ConnectionInstance& instance : candidate) {
            // Several instances may carry the same profile, and each match is updated. If the
            // edited profile now points to a different server, existing instances keep their old
            // copy.
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                instance.profile = profile;
            }
        }
        // Covers both an identical profile and one that no instance uses; neither is an error, and
        // nothing is committed.
        if (candidate == state_.instances) {
            return;
        }
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

// Records the approval in every instance that has this profile and server. Unlike updateProfile(),
// it throws when none matches, since the approval would otherwise be lost unnoticed.
void TransferQueue::approveCertificate(const TLSCertificate& certificate, const ConnectionProfile& profile,
                                       Date approvedAt) {
    InstancesNotice notice;
    {
        std::lock_guard lock(mutex_);
        std::vector<ConnectionInstance> candidate = state_.instances;
        bool found = false;
        for (ConnectionInstance& instance : candidate) {
            if (instance.profile.id == profile.id && instance.profile.hasSameServer(profile)) {
                instance.profile.approveCertificate(certificate.der(), approvedAt);
                found = true;
            }
        }
        if (!found) {
            throw TransferQueueError(ErrorCase::instanceNotFound);
        }
        // An approval that leaves the profiles equal to what they were needs no commit and no
        // notice.
        if (candidate == state_.instances) {
            return;
        }
        notice = commitInstances(std::move(candidate));
    }
    notice.send();
}

} // namespace quillmere

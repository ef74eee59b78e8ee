/*
 * Checks a queue snapshot against the queue's rules and converts it to and from JSON. Validation
 * runs from the cheap whole-snapshot rules to the single jobs and stops at the first broken one by
 * throwing. The full check and the single-job check share one helper and differ only in how they
 * look up an instance identifier. Decoding checks the JSON's shape but not these rules, so a
 * decoded snapshot still has to be validated before its contents are relied on.
 */
#include "QuillmereTransfers/Queue/TransferQueueSnapshot.h"

#include "QuillmereTransfers/Disk/KeepBothPublisher.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace quillmere {

namespace {

using Case = TransferQueueError::Case;

template <typename Items>
bool hasDuplicateIDs(const Items& items) {
    // A failed insert means that the identifier was seen before, so one pass is enough and it ends
    // at the first repeat.
    std::unordered_set<UUID> seen;
    for (const auto& item : items) {
        if (!seen.insert(item.id).second) {
            return true;
        }
    }
    return false;
}

// `hasInstance` is a callable, so each caller chooses its lookup: a prepared set for many jobs, a
// plain scan for one.
template <typename InstanceIDs>
void checkJob(const TransferJob& job, const InstanceIDs& hasInstance) {
    if (!hasInstance(job.connectionInstanceID)) {
        throw TransferQueueError(Case::instanceNotFound);
    }
    if (job.remotePath.empty() || job.remotePath.find('\0') != std::string::npos) {
        throw TransferQueueError(Case::invalidSnapshot);
    }
    if (!job.destination.directory.isFileURL()) {
        throw TransferQueueError(Case::invalidSnapshot);
    }
    KeepBothPublisher::validateFileName(job.destination.preferredFileName);
    // Without a known remote version there is no size to measure against, so only 0 bytes pass.
    // With a version of 100 bytes, 100 passes and 101 throws.
    if (job.remoteVersion ? job.durableByteCount > job.remoteVersion->byteCount : job.durableByteCount != 0) {
        throw TransferQueueError(Case::invalidProgress);
    }
    // NaN and the infinities are refused here; a job without a retry skips this check.
    if (const auto* retry = job.state.retry();
        retry && !std::isfinite(retry->at.timeIntervalSinceReferenceDate)) {
        throw TransferQueueError(Case::invalidSnapshot);
    }
    if (const URL* destination = job.state.completedDestination()) {
        // A completed job must have every byte: with a version of 100 bytes, 99 passes the
        // progress check above but throws here.
        if (!job.remoteVersion || job.durableByteCount != job.remoteVersion->byteCount ||
            !destination->isFileURL()) {
            throw TransferQueueError(Case::invalidSnapshot);
        }
    }
}

void validateInstanceRules(const std::vector<ConnectionInstance>& instances) {
    for (const ConnectionInstance& instance : instances) {
        instance.profile.validate();
        if (!ConnectionProfile::concurrencyLimitRange.contains(instance.maximumConcurrentTransfers)) {
            throw TransferQueueError(Case::invalidConcurrencyLimit);
        }
    }
}

} // namespace

void TransferQueueSnapshot::validate() const {
    if (version != currentVersion) {
        throw TransferQueueError::unsupportedVersion(version);
    }
    if (hasDuplicateIDs(instances) || hasDuplicateIDs(jobs)) {
        throw TransferQueueError(Case::duplicateID);
    }
    validateInstanceRules(instances);
    // Built once, so that checking each job doesn't scan all instances again.
    std::unordered_set<UUID> instanceIDs;
    for (const ConnectionInstance& instance : instances) {
        instanceIDs.insert(instance.id);
    }
    for (const TransferJob& job : jobs) {
        checkJob(job, [&](const UUID& id) { return instanceIDs.contains(id); });
    }
}

void TransferQueueSnapshot::validateInstances() const {
    if (version != currentVersion) {
        throw TransferQueueError::unsupportedVersion(version);
    }
    if (hasDuplicateIDs(instances)) {
        throw TransferQueueError(Case::duplicateID);
    }
    validateInstanceRules(instances);
}

void TransferQueueSnapshot::validateJob(const TransferJob& job) const {
    checkJob(job, [&](const UUID& id) {
        // For a single job a scan costs less than building a set.
        return std::any_of(instances.begin(), instances.end(),
                           [&](const ConnectionInstance& instance) { return instance.id == id; });
    });
}

Json toJson(const TransferQueueSnapshot& snapshot) {
    Json instances = Json::array();
    for (const ConnectionInstance& instance : snapshot.instances) {
        instances.push_back(toJson(instance));
    }
    Json jobs = Json::array();
    for (const TransferJob& job : snapshot.jobs) {
        jobs.push_back(toJson(job));
    }
    Json object = Json::object();
    object["instances"] = std::move(instances);
    object["jobs"] = std::move(jobs);
    object["version"] = snapshot.version;
    return object;
}

TransferQueueSnapshot transferQueueSnapshotFromJson(const Json& value, std::string_view context) {
    json::expectObject(value, context);
    TransferQueueSnapshot snapshot;
    // Replaces the default version with the stored one, so that validation judges what was read.
    snapshot.version = json::field(value, "version", json::decodeInt64);
    for (const Json& instance : json::expectArray(json::required(value, "instances"), "instances")) {
        snapshot.instances.push_back(connectionInstanceFromJson(instance, "instances"));
    }
    for (const Json& job : json::expectArray(json::required(value, "jobs"), "jobs")) {
        snapshot.jobs.push_back(transferJobFromJson(job, "jobs"));
    }
    return snapshot;
}

} // namespace quillmere

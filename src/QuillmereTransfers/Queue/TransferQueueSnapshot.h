#pragma once

#include "QuillmereCore/ConnectionInstance.h"
#include "QuillmereCore/Json.h"
#include "QuillmereTransfers/Job/TransferJob.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere {

// The whole content of the transfer queue: what it holds in memory, writes to its file and hands to readers.
struct TransferQueueSnapshot {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    // In the order in which they were added.
    std::vector<ConnectionInstance> instances;
    // In queue order.
    std::vector<TransferJob> jobs;

    static TransferQueueSnapshot empty() { return {}; }

    // Throws the first broken rule, in this order: the version (TransferQueueError unsupportedVersion);
    // duplicate instance, then job identifiers (duplicateID); per instance its profile
    // (ConnectionValidationError) and its limit (invalidConcurrencyLimit); per job its instance
    // (instanceNotFound), remote path and folder URL (invalidSnapshot), file name
    // (DestinationPublicationError), progress (invalidProgress), retry date and completion
    // (invalidSnapshot).
    void validate() const;
    // What a change of the instances alone can break, in the order of validate(): the version, duplicate
    // instance identifiers, each instance's profile and limit.
    void validateInstances() const;
    // The rules of one job against this snapshot's instances, in the order of validate(): for the jobs a
    // change touches in a snapshot that is otherwise valid.
    void validateJob(const TransferJob& job) const;

    // Same content in the same order.
    friend bool operator==(const TransferQueueSnapshot&, const TransferQueueSnapshot&) = default;
};

// {"instances": [...], "jobs": [...], "version": 1}. Reading needs all three keys and ignores others; it does
// not judge the version, validation does.
Json toJson(const TransferQueueSnapshot& snapshot);
TransferQueueSnapshot transferQueueSnapshotFromJson(const Json& value, std::string_view context = "");

} // namespace quillmere
